#!/usr/bin/env bash
# HTTP throughput and memory of the built service beside references measured
# in the same run on the same machine, each pair REPS times (min, median and
# max of the ratio):
#   service GET /addresses (100 watched) at 16, 32, 64 and 256 connections
#                           against  redis-benchmark SMEMBERS of the same set,
#                                    as many clients
#   service GET /payments?limit=50 at 16, 64 and 256 connections
#                           against  redis-benchmark LRANGE 0 49 of the same list
#   service GET /admin      against  nginx serving the same admin.html
#   service GET /healthz    against  service GET /admin (the probe answers
#                           from memory, so it costs what a static page does)
#   idle RSS right after start (aim 8 MiB), and with 10,000 addresses at 256
#   connections for MEM_SECONDS: peak RSS (aim 64 MiB) and RSS 5 s after the
#   burst (aim 32 MiB)
#   the service's CPU in each run, and over 3 s of quiet after the burst (the
#   I/O threads must be asleep then)
# Everything it starts (redis-server, the service, nginx) lives in a private
# temporary directory on free loopback ports and is stopped on exit, also on
# failure or interruption. No traffic leaves the loopback interface.
#
# Usage: bash bench/http_bench.sh
# Environment:
#   VOSTREL_BINARY   the service binary (default: build/vostrel of this
#                    checkout, built with cmake when missing)
#   DURATION         seconds per wrk run (default 10)
#   REPS             repetitions of each pair (default 3)
#   MEM_SECONDS      seconds of the memory burst (default 30)
#   NGINX_WORKERS    nginx worker processes (default: one per core, as the
#                    service has one I/O thread per core, ServerOptions::threads)
#   REDIS_REQUESTS   requests for redis-benchmark (default: sized from a short
#                    probe to run about REDIS_SECONDS, default 4)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

duration=${DURATION:-10}
nginx_workers=${NGINX_WORKERS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
redis_seconds=${REDIS_SECONDS:-4}
reps=${REPS:-3}
mem_seconds=${MEM_SECONDS:-30}
wrk_args=(-t4 -c32 -d"${duration}s" --timeout 5s)
bench_clients=32
address_count=100
payment_count=200

die() { echo "http_bench: $*" >&2; exit 1; }

bash scripts/setup.sh --bench
for tool in wrk nginx redis-server redis-benchmark redis-cli curl; do
  command -v "$tool" >/dev/null || die "$tool is not on PATH"
done

default_binary="$repo/build/vostrel"
binary=${VOSTREL_BINARY:-$default_binary}
if [ ! -x "$binary" ]; then
  [ "$binary" = "$default_binary" ] || die "VOSTREL_BINARY=$binary is not an executable"
  echo "http_bench: building $binary" >&2
  cmake -S . -B build >/dev/null
  cmake --build build -j"$(nproc)" --target vostrel_bin >/dev/null
  [ -x "$binary" ] || die "build did not produce $binary"
fi

# ---- processes and clean-up ------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-bench.XXXXXX")
# nginx's workers run as an unprivileged user when the master is root; they
# must be able to read the page under here.
chmod 755 "$tmp"
redis_pid="" service_pid="" nginx_pid="" nginx_workers_pids="" generator_pid=""

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # The load generator runs under `timeout` in a subshell; timeout passes the
  # signal on to it.
  if [ -n "$generator_pid" ]; then
    pkill -TERM -P "$generator_pid" 2>/dev/null || true
    wait "$generator_pid" 2>/dev/null || true
  fi
  stop_pid "$service_pid"
  stop_pid "$nginx_pid"
  # Normally gone with their master; a master that had to be killed leaves them.
  for pid in $nginx_workers_pids; do kill -KILL "$pid" 2>/dev/null || true; done
  stop_pid "$redis_pid"
  wait 2>/dev/null || true
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A loopback port nothing listens on. Another process may still take it
# before we bind; every start below checks that its own process is the one
# that answers.
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free loopback port found"
}

# Waits up to 10 s for `check` to succeed while `pid` stays alive.
await() {
  local what=$1 pid=$2 log=$3
  shift 3
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { tail -n 20 "$log" >&2 || true; die "$what exited during start-up"; }
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  tail -n 20 "$log" >&2 || true
  die "$what did not answer within 10 s"
}

# CPU time (clock ticks, user+system, all threads) of the given processes.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    # Fields after the parenthesised command name; utime and stime are 12 and 13.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    set -- $fields
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
clk_tck=$(getconf CLK_TCK)

# ---- redis-server with the watched-address set -----------------------------

redis_port=$(free_port)
mkdir "$tmp/redis"
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$tmp/redis" \
  --save '' --appendonly no --daemonize no --logfile "$tmp/redis/redis.log" &
redis_pid=$!
await redis-server "$redis_pid" "$tmp/redis/redis.log" \
  redis-cli -h 127.0.0.1 -p "$redis_port" ping
# Plausible TRON addresses: "T" and 33 base58 characters, the same every run.
alphabet=123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz
RANDOM=4242
addresses=()
for _ in $(seq 1 "$address_count"); do
  a=T
  for _ in $(seq 1 33); do a+=${alphabet:RANDOM % 58:1}; done
  addresses+=("$a")
done
added=$(redis-cli -h 127.0.0.1 -p "$redis_port" sadd vostrel:addresses "${addresses[@]}")
[ "$added" = "$address_count" ] || die "SADD added $added addresses, want $address_count"
# The recent list as the per-transfer step writes it.
payments=()
for i in $(seq 1 "$payment_count"); do
  payments+=("{\"address\":\"${addresses[$((i % address_count))]}\",\"order\":{\"from\":\"${addresses[$(((i + 1) % address_count))]}\",\"to\":\"${addresses[$((i % address_count))]}\",\"value\":\"$i.500000\",\"tx_id\":\"$(printf '%064x' "$i")\",\"block_ts\":$((1700000000000 + i))}}")
done
redis-cli -h 127.0.0.1 -p "$redis_port" lpush vostrel:recent "${payments[@]}" >/dev/null

# ---- the service -------------------------------------------------------------

service_port=$(free_port)
# A poll interval far beyond the run and a loopback TronGrid origin: the
# watcher stays idle and nothing goes out.
env -u NOTIFY_STREAM -u CALLBACK_URL -u TRONGRID_API_KEY \
  REDIS_ADDR="127.0.0.1:$redis_port" PORT="127.0.0.1:$service_port" \
  POLL_INTERVAL=1h TRONGRID_URL=http://127.0.0.1:9 \
  "$binary" 2>"$tmp/service.log" &
service_pid=$!
service_url="http://127.0.0.1:$service_port"
# Ready once it answers the liveness probe: the idle figure is of a process
# that has served nothing else.
await service "$service_pid" "$tmp/service.log" curl -sf -o /dev/null "$service_url/livez"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status"; }
sleep 2
idle_rss=$(rss_kib)
idle_anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$service_pid/status")
idle_file=$(awk '/^RssFile:/ {print $2}' "/proc/$service_pid/status")

listed=$(curl -sf "$service_url/addresses" | grep -o 'T[1-9A-HJ-NP-Za-km-z]\{33\}' | wc -l)
[ "$listed" = "$address_count" ] || die "GET /addresses listed $listed addresses, want $address_count"

# ---- nginx with the same page ------------------------------------------------

nginx_port=$(free_port)
mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
cp vostrel/api/admin.html "$tmp/nginx/www/admin.html"
chmod -R a+rX "$tmp/nginx/www"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/client_body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  sendfile on;
  tcp_nopush on;
  # Connections stay open as long as the service keeps them (it has no
  # per-connection request limit), so neither side pays for reconnects.
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /admin {
      default_type text/html;
      alias $tmp/nginx/www/admin.html;
    }
  }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log" \
  -g 'daemon off;' &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
await nginx "$nginx_pid" "$tmp/nginx/logs/error.log" curl -sf -o /dev/null "$nginx_url/admin"
nginx_workers_pids=$(pgrep -P "$nginx_pid" | tr '\n' ' ')

curl -sf "$service_url/admin" -o "$tmp/service_admin.html"
curl -sf "$nginx_url/admin" -o "$tmp/nginx_admin.html"
cmp -s "$tmp/service_admin.html" "$tmp/nginx_admin.html" ||
  die "service and nginx serve different /admin bodies"

# ---- runs --------------------------------------------------------------------

# Runs a load generator, keeping its output in $tmp/$name.out and noting the
# CPU used meanwhile (percent of one core) by the service, redis-server,
# nginx and the load generator itself in $tmp/$name.cpu.
measure() {
  local name=$1 start_s start_r start_n t0 t1 gen
  shift
  start_s=$(cpu_ticks "$service_pid")
  start_r=$(cpu_ticks "$redis_pid")
  start_n=$(cpu_ticks "$nginx_pid" $nginx_workers_pids)
  t0=$(date +%s%N)
  # In the background, so that a signal to this script is handled at once
  # rather than after the run.
  (
    TIMEFORMAT='%U %S'
    time timeout "$((duration + 60))" "$@" >"$tmp/$name.out" 2>&1
  ) 2>"$tmp/$name.time" &
  generator_pid=$!
  wait "$generator_pid" || { cat "$tmp/$name.out" >&2; die "$name: $1 failed"; }
  generator_pid=""
  t1=$(date +%s%N)
  gen=$(awk '{print $1 + $2}' "$tmp/$name.time")
  awk -v el="$(( (t1 - t0) / 1000000 ))" -v tck="$clk_tck" -v gen="$gen" \
      -v s="$(( $(cpu_ticks "$service_pid") - start_s ))" \
      -v r="$(( $(cpu_ticks "$redis_pid") - start_r ))" \
      -v n="$(( $(cpu_ticks "$nginx_pid" $nginx_workers_pids) - start_n ))" \
      'BEGIN { sec = el / 1000; printf "%.0f %.0f %.0f %.0f\n",
               100 * s / tck / sec, 100 * r / tck / sec, 100 * n / tck / sec, 100 * gen / sec }' \
      >"$tmp/$name.cpu"
}

wrk_rate() {
  local rate
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/$1.out")
  [ -n "$rate" ] || { cat "$tmp/$1.out" >&2; die "$1: no Requests/sec line from wrk"; }
  echo "$rate"
}

redis_rate() {
  local rate
  rate=$(tr '\r' '\n' <"$tmp/$1.out" | grep 'requests per second' | tail -n 1 |
         sed -n 's/.*: *\([0-9.]*\) requests per second.*/\1/p')
  [ -n "$rate" ] || { cat "$tmp/$1.out" >&2; die "$1: no requests-per-second line from redis-benchmark"; }
  echo "$rate"
}

redis_bench=(redis-benchmark -h 127.0.0.1 -p "$redis_port" -q)

# redis-benchmark sized to run about REDIS_SECONDS: a short probe first.
redis_run() {
  local name=$1 clients=$2 n
  shift 2
  if [ -n "${REDIS_REQUESTS:-}" ]; then
    n=$REDIS_REQUESTS
  else
    measure "${name}_probe" "${redis_bench[@]}" -c "$clients" -n 20000 "$@"
    n=$(awk -v r="$(redis_rate "${name}_probe")" -v s="$redis_seconds" \
        'BEGIN { n = int(r * s / 1000) * 1000; print (n < 20000 ? 20000 : n) }')
  fi
  measure "$name" "${redis_bench[@]}" -c "$clients" -n "$n" "$@"
}

wrk_run() {
  local name=$1 connections=$2 url=$3
  measure "$name" wrk -t4 -c"$connections" -d"${duration}s" --timeout 5s "$url"
  if grep -E '^ *(Non-2xx|Socket errors)' "$tmp/$name.out" >"$tmp/$name.errors"; then
    echo "$name: wrk reported" >&2
    sed 's/^/  /' "$tmp/$name.errors" >&2
    problems=1
  fi
}

# Each row: "<what> <reference> <rep> <service rate> <reference rate>".
problems=0
: >"$tmp/rows"
# The service's CPU in the measured run (percent of one core) goes with it.
row() { echo "$1|$2|$3|$4|$5|$(cut -d' ' -f1 "$tmp/$6.cpu")" >>"$tmp/rows"; }

# Other work on the machine skews every figure; the report shows how busy it was.
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
for rep in $(seq 1 "$reps"); do
  echo "http_bench: repetition $rep of $reps" >&2
  for c in 16 32 64 256; do
    wrk_run "addresses_$c" "$c" "$service_url/addresses"
    redis_run "smembers_$c" "$c" smembers vostrel:addresses
    row "GET /addresses, $c conn." "SMEMBERS, $c clients" "$rep" \
        "$(wrk_rate "addresses_$c")" "$(redis_rate "smembers_$c")" "addresses_$c"
  done
  for c in 16 64 256; do
    wrk_run "payments_$c" "$c" "$service_url/payments?limit=50"
    redis_run "lrange_$c" "$c" lrange vostrel:recent 0 49
    row "GET /payments?limit=50, $c conn." "LRANGE 0 49, $c clients" "$rep" \
        "$(wrk_rate "payments_$c")" "$(redis_rate "lrange_$c")" "payments_$c"
  done
  wrk_run service_admin 32 "$service_url/admin"
  wrk_run nginx_admin 32 "$nginx_url/admin"
  row "GET /admin, 32 conn." "nginx GET /admin" "$rep" "$(wrk_rate service_admin)" "$(wrk_rate nginx_admin)" service_admin
  wrk_run service_healthz 32 "$service_url/healthz"
  row "GET /healthz, 32 conn." "service GET /admin" "$rep" "$(wrk_rate service_healthz)" "$(wrk_rate service_admin)" service_healthz
done
load_after_rates=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- memory: 10,000 addresses at 256 connections -----------------------------

more=()
for i in $(seq 1 $((10000 - address_count))); do more+=("T$(printf '%033d' "$i")"); done
redis-cli -h 127.0.0.1 -p "$redis_port" sadd vostrel:addresses "${more[@]}" >/dev/null
answer_bytes=$(curl -sf "$service_url/addresses" | wc -c)
peak_rss=$(rss_kib)
(
  timeout "$((mem_seconds + 60))" wrk -t4 -c256 -d"${mem_seconds}s" --timeout 10s "$service_url/addresses" \
    >"$tmp/memory.out" 2>&1
) &
generator_pid=$!
while kill -0 "$generator_pid" 2>/dev/null; do
  r=$(rss_kib)
  [ "$r" -gt "$peak_rss" ] && peak_rss=$r
  sleep 0.25
done
wait "$generator_pid" || { cat "$tmp/memory.out" >&2; die "memory run: wrk failed"; }
generator_pid=""
sleep 5
after_rss=$(rss_kib)
# The I/O threads poll for a moment after work; once it has stopped they
# must sleep.
idle_start=$(cpu_ticks "$service_pid")
sleep 3
idle_cpu=$(awk -v t="$(( $(cpu_ticks "$service_pid") - idle_start ))" -v tck="$clk_tck" \
           'BEGIN { printf "%.1f", 100 * t / tck / 3 }')

# ---- report ------------------------------------------------------------------

echo
echo "nproc: $(nproc)   load average at start: $load_at_start   after the rate runs: $load_after_rates"
echo "wrk -t4 -d${duration}s, redis-benchmark sized to about ${redis_seconds}s, $reps repetitions, nginx workers: $nginx_workers"
echo
awk -F'|' '
  { key = $1 "|" $2; if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    ratio[key, ++count[key]] = $4 / $5; svc[key, count[key]] = $4; ref[key, count[key]] = $5
    cpu[key, count[key]] = $6 }
  function sortv(a, k, m,   i, j, t) { for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++)
      if (a[k, j] < a[k, i]) { t = a[k, i]; a[k, i] = a[k, j]; a[k, j] = t } }
  END {
    fmt = "%-34s %-24s %10s %10s %8s   %s\n"
    printf fmt, "measured", "reference", "median/s", "ref. /s", "CPU %", "ratio min / median / max"
    for (i = 1; i <= n; i++) {
      k = order[i]; m = count[k]; split(k, parts, "|")
      sortv(ratio, k, m); sortv(svc, k, m); sortv(ref, k, m); sortv(cpu, k, m)
      mid = int((m + 1) / 2)
      printf fmt, parts[1], parts[2], sprintf("%.0f", svc[k, mid]), sprintf("%.0f", ref[k, mid]), cpu[k, mid],
             sprintf("%.2f / %.2f / %.2f", ratio[k, 1], ratio[k, mid], ratio[k, m])
    }
  }' "$tmp/rows"
echo "aim: at least 0.8 for each ratio (GET /addresses at 256 connections: above 1)"
echo "CPU %: the service's, median over the repetitions, in percent of one core"
echo
awk -v idle="$idle_rss" -v anon="$idle_anon" -v file="$idle_file" -v peak="$peak_rss" -v after="$after_rss" \
    -v bytes="$answer_bytes" -v s="$mem_seconds" 'BEGIN {
  printf "idle RSS after start                               %6.1f MiB   (aim: at most 8)\n", idle / 1024
  printf "  of which anonymous / file-backed            %4.1f / %4.1f MiB\n", anon / 1024, file / 1024
  printf "GET /addresses, 10,000 addresses (%d bytes), 256 conn., %d s:\n", bytes, s
  printf "  peak RSS                                         %6.1f MiB   (aim: at most 64)\n", peak / 1024
  printf "  RSS 5 s after the burst                          %6.1f MiB   (aim: at most 32)\n", after / 1024
}'
echo "service CPU over the 3 s after that                  $idle_cpu % of one core"
echo
if [ "$problems" = 0 ]; then
  echo "wrk reported no socket errors and no non-2xx answers"
fi
exit 0
