#!/usr/bin/env bash
# Installing and packaging: cmake --install puts the binary and the unit
# under the prefix, systemd accepts the unit, and cpack builds a .deb that
# holds both and names the runtime libraries. Usage: packaging_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/vostrel-packaging-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vostrel" || fail "no bin/vostrel under the prefix"
unit=$prefix/lib/systemd/system/vostrel.service
test -f "$unit" || fail "no lib/systemd/system/vostrel.service under the prefix"
for line in "ExecStart=$prefix/bin/vostrel" "EnvironmentFile=/etc/vostrel/env" "DynamicUser=yes" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
            "Restart=on-failure"; do
  grep -qxF "$line" "$unit" || fail "unit lacks the line $line"
done
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify says: $out"
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/vostrel_*.deb)
listing=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/vostrel$' <<<"$listing" || fail "the .deb lacks /usr/bin/vostrel: $listing"
grep -q ' ./usr/lib/systemd/system/vostrel.service$' <<<"$listing" || fail "the .deb lacks the unit: $listing"
depends=$(dpkg-deb -f "$deb" Depends)
[ "$depends" = "libboost-json1.81.0, libhiredis0.14, libcurl4, libssl3" ] || fail "Depends: $depends"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/vostrel.service |
  grep -qxF "ExecStart=/usr/bin/vostrel" || fail "the packaged unit does not start /usr/bin/vostrel"
echo "ok: $(basename "$deb")"
