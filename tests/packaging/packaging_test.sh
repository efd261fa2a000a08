#!/usr/bin/env bash
# Installing and packaging. cmake --install puts the binary, the unit, the
# settings file and the man page under the prefix; systemd accepts the unit
# and rates its exposure at most 2.5; cpack builds a .deb that lintian passes
# without an error or a warning, whose Depends come from dpkg-shlibdeps plus
# libcurl4, which the program loads when it first sends a request.
#
# With CI=true or VOSTREL_INSTALL_TEST=1 (as root, on a machine without the
# vostrel package; not for a sanitizer build) it also installs the .deb into this system: the vostrel
# user and the 0600 settings file exist, the program runs as that user with
# the shipped settings, using only system calls the unit's filter allows, and
# a purge leaves nothing behind. Usage: packaging_test.sh BUILD_DIR
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/vostrel-packaging-XXXXXX)
installed=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then dpkg --purge vostrel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The unit's exposure, as systemd-analyze rates it; fails above 2.5.
exposure() {
  local out
  out=$(systemd-analyze security --offline=true --threshold=25 "$1" 2>&1) ||
    fail "exposure of $1 above 2.5: $(tail -1 <<<"$out")"
  sed -n 's/.*Overall exposure level for vostrel.service: \([0-9.]*\).*/\1/p' <<<"$out"
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vostrel" || fail "no bin/vostrel under the prefix"
test -f "$prefix/share/man/man8/vostrel.8.gz" || fail "no man8/vostrel.8.gz under the prefix"
unit=$prefix/lib/systemd/system/vostrel.service
test -f "$unit" || fail "no lib/systemd/system/vostrel.service under the prefix"
for line in "ExecStart=$prefix/bin/vostrel" "EnvironmentFile=-$prefix/etc/vostrel/env" "User=vostrel" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
            "CapabilityBoundingSet=" "SystemCallFilter=@system-service" "Restart=on-failure"; do
  grep -qxF "$line" "$unit" || fail "unit lacks the line $line"
done
grep -q '^DynamicUser=' "$unit" && fail "unit still has DynamicUser="
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
e=$(exposure "$unit")
echo "exposure: $e"

# The settings file: every setting of the README's table, all commented out.
env=$prefix/etc/vostrel/env
test -f "$env" || fail "no etc/vostrel/env under the prefix"
! grep -v '^#' "$env" | grep -q . || fail "env sets something: $(grep -v '^#' "$env" | grep .)"
documented=$(sed -n '/^## Configuration/,/^## /p' "$src/README.md" | grep -o '^| `[A-Z_]*`\(, `[A-Z_]*`\)*' |
             grep -o '[A-Z_]\{3,\}' | sort)
[ "$(wc -l <<<"$documented")" -ge 15 ] || fail "the README's settings table was not found"
shipped=$(grep -o '^#[A-Z_]*=' "$env" | tr -d '#=' | sort)
[ "$documented" = "$shipped" ] || fail "env and README differ: $(diff <(echo "$documented") <(echo "$shipped"))"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  fail "cpack: $(cat "$work/cpack.log")"
deb=$(ls "$work"/deb/vostrel_*.deb)
listing=$(dpkg-deb -c "$deb")
for f in usr/bin/vostrel usr/lib/systemd/system/vostrel.service etc/vostrel/env \
         usr/share/man/man8/vostrel.8.gz usr/share/doc/vostrel/copyright usr/share/doc/vostrel/changelog.gz; do
  grep -q " ./$f\$" <<<"$listing" || fail "the .deb lacks /$f: $listing"
done
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for d in adduser libc6 libstdc++6 libgcc-s1 libhiredis0.14 libcurl4 libssl3; do
  grep -qxF "$d" <<<"$names" || fail "Depends lacks $d: $depends"
done
grep -q boost <<<"$depends" && fail "Depends names Boost, which the program does not link: $depends"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/vostrel/env ] ||
  fail "conffiles is not /etc/vostrel/env"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/vostrel/changelog.gz | gzip -dc | head -1 |
  grep -q "^vostrel ($version) " || fail "the changelog's last entry is not version $version"
packaged_unit=$work/vostrel.service
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/vostrel.service >"$packaged_unit"
grep -qxF "ExecStart=/usr/bin/vostrel" "$packaged_unit" || fail "the packaged unit does not start /usr/bin/vostrel"
grep -qxF "EnvironmentFile=-/etc/vostrel/env" "$packaged_unit" || fail "the packaged unit does not read /etc/vostrel/env"

lint=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
! grep -q '^[EW]: ' <<<"$lint" || fail "lintian: $lint"

if [ "${CI:-}" != true ] && [ "${VOSTREL_INSTALL_TEST:-}" != 1 ]; then
  echo "ok: $(basename "$deb") (not installed: set VOSTREL_INSTALL_TEST=1 to install it here)"
  exit 0
fi
# A sanitizer build is never shipped, and LeakSanitizer cannot run under strace.
if grep -q '^VOSTREL_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt"; then
  echo "ok: $(basename "$deb") (a sanitizer build: not installed)"
  exit 0
fi
[ "$(id -u)" = 0 ] || fail "installing the .deb needs root"
if dpkg-query -W -f='${Status}' vostrel 2>/dev/null | grep -q installed; then
  fail "the vostrel package is installed on this machine: not touching it"
fi
getent passwd vostrel >/dev/null && fail "a vostrel user exists already: not touching it"

# Twice: the second run is postinst's upgrade path (user and mode kept).
installed=1
dpkg -i "$deb" >/dev/null || fail "dpkg -i"
dpkg -i "$deb" >/dev/null || fail "dpkg -i, again"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd vostrel) || fail "no vostrel user"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "vostrel is not a system user: $(getent passwd vostrel)"
[ "$(getent group vostrel | cut -d: -f3)" = "$gid" ] || fail "no vostrel group"
[ "$(stat -c '%a %U %G' /etc/vostrel/env)" = "600 root root" ] ||
  fail "/etc/vostrel/env is $(stat -c '%a %U %G' /etc/vostrel/env)"
e=$(exposure /usr/lib/systemd/system/vostrel.service)
echo "exposure of the installed unit: $e"

# The program as the vostrel user, with the shipped settings (none) and a
# private Redis, watching one address, under strace: it must answer
# /healthz, stop on SIGTERM with status 0, and make only system calls the
# unit's SystemCallFilter= allows.
# Two neighbouring ports below the kernel's ephemeral range (32768 and up),
# which the parallel tests' own sockets take, and that nothing listens on.
for _ in $(seq 1 100); do
  rport=$((20000 + RANDOM % 12000)); hport=$((rport + 1))
  (exec 3<>"/dev/tcp/127.0.0.1/$rport") 2>/dev/null || (exec 3<>"/dev/tcp/127.0.0.1/$hport") 2>/dev/null || break
done
redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no >"$work/redis.log" 2>&1 &
pids+=($!)
chown vostrel "$work" && chmod 755 "$work"
settings=$(grep -v '^#' /etc/vostrel/env | grep . || true)
# shellcheck disable=SC2086  # one NAME=value a word
runuser -u vostrel -- env -i $settings REDIS_ADDR="127.0.0.1:$rport" PORT="127.0.0.1:$hport" \
  TRONGRID_URL="https://127.0.0.1:1" POLL_INTERVAL=200ms \
  strace -f -qq -o "$work/trace" /usr/bin/vostrel >"$work/vostrel.log" 2>&1 &
vpid=$!
up=0
for _ in $(seq 50); do
  if curl -fs "http://127.0.0.1:$hport/healthz" | grep -q '"redis":true'; then up=1; break; fi
  sleep 0.1
done
[ "$up" = 1 ] || fail "vostrel did not answer as the vostrel user: $(cat "$work/vostrel.log")"
curl -fs -XPOST "http://127.0.0.1:$hport/addresses/add" \
  -d '{"addresses":["TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t"]}' >/dev/null || fail "POST /addresses/add"
sleep 0.5
# runuser, then strace, then the program: the signal goes to the program.
spid=$(pgrep -P "$vpid") && ppid=$(pgrep -P "$spid") || fail "vostrel is not running"
kill -TERM "$ppid"
wait "$vpid" || fail "vostrel did not stop with status 0: $(cat "$work/vostrel.log")"
grep -q 'poll: 1 TronGrid request(s) failed' "$work/vostrel.log" || fail "no poll pass ran: $(cat "$work/vostrel.log")"
syscall_group() {
  systemd-analyze syscall-filter "$1" | sed -e '1d' -e 's/^ *//' -e '/^#/d' -e '/^$/d' |
    while read -r s; do case $s in @*) syscall_group "$s" ;; *) echo "$s" ;; esac; done
}
allowed=$(comm -23 <(syscall_group @system-service | sort -u) \
                   <({ syscall_group @privileged; syscall_group @resources; } | sort -u))
used=$(sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$work/trace" | sort -u)
[ "$(wc -l <<<"$used")" -ge 20 ] || fail "strace saw too little: $(head "$work/trace")"
denied=$(comm -23 <(echo "$used") <(echo "$allowed"))
[ -z "$denied" ] || fail "system calls outside the unit's filter: $denied"
opened=$(grep -o 'open[a-z]*([^"]*"[^"]*"' "$work/trace" | sed 's/.*"\(.*\)"/\1/' | sort -u)
odd=$(grep -E '^/(proc|sys|dev|home|root|run|var)/' <<<"$opened" |
      grep -Ev '^/proc/(self|thread-self)/|^/sys/devices/system/cpu/|^/dev/(null|zero|u?random)$' || true)
[ -z "$odd" ] || fail "opens files the sandbox hides: $odd"

dpkg --purge vostrel >/dev/null || fail "dpkg --purge"
installed=0
getent passwd vostrel >/dev/null && fail "purge left the vostrel user"
getent group vostrel >/dev/null && fail "purge left the vostrel group"
test -e /etc/vostrel && fail "purge left /etc/vostrel"
dpkg-statoverride --list /etc/vostrel/env >/dev/null && fail "purge left the statoverride"
for f in /usr/bin/vostrel /usr/lib/systemd/system/vostrel.service /usr/share/man/man8/vostrel.8.gz \
         /usr/share/doc/vostrel; do
  test -e "$f" && fail "purge left $f"
done
echo "ok: $(basename "$deb"), installed, run as vostrel and purged"
