#!/usr/bin/env bash
# scripts/run.sh interrupted as Ctrl-C does it (SIGINT to its process
# group): the service stops gracefully, the private redis-server it started
# is gone, its data stays under .run/redis and the next run resumes it.
# Run by hand: it needs localhost:6379 free and uses this checkout's
# .run/redis. Usage: bash tests/scripts/run_sh_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
if redis-cli -h localhost -p 6379 ping >/dev/null 2>&1; then
  echo "SKIP: something answers at localhost:6379; run.sh would use it" >&2
  exit 0
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
# Below the kernel's ephemeral range (32768 and up), which the parallel
# tests' own sockets take, and free.
for _ in $(seq 1 100); do
  port=$((20000 + RANDOM % 12000))
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
log=$(mktemp /tmp/vostrel-run-XXXXXX)
trap 'rm -f "$log"' EXIT

# One run: start run.sh in a process group of its own, wait for the service,
# do "$1" against it, then interrupt the group. Leaves the redis pid in $redis_pid.
run_once() {
  : >"$log"
  PORT=127.0.0.1:$port setsid bash scripts/run.sh >"$log" 2>&1 &
  local group=$!
  for _ in $(seq 1 600); do grep -q 'vostrel listen' "$log" && break; sleep 0.1; done
  grep -q 'vostrel listen' "$log" || fail "no start-up line: $(cat "$log")"
  redis_pid=$(cat .run/redis/redis.pid)
  eval "$1"
  kill -INT -- "-$group"
  for _ in $(seq 1 400); do kill -0 "$group" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$group" 2>/dev/null && fail "run.sh still running after SIGINT"
  grep -q 'vostrel stopped' "$log" || fail "the service did not stop gracefully: $(cat "$log")"
  for _ in $(seq 1 50); do kill -0 "$redis_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$redis_pid" 2>/dev/null && fail "redis-server $redis_pid still running"
  redis-cli -h localhost -p 6379 ping >/dev/null 2>&1 && fail "something still answers at localhost:6379"
  return 0
}

run_once 'curl -fsS -XPOST "localhost:$port/addresses/add" -d "{\"addresses\":[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]}" >/dev/null'
run_once 'curl -fsS "localhost:$port/addresses" | grep -q TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD || fail "the next run did not resume .run/redis"
          curl -fsS -XPOST "localhost:$port/addresses/remove" -d "{\"addresses\":[\"TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD\"]}" >/dev/null'
echo "ok: no redis-server left, data kept in .run/redis"
