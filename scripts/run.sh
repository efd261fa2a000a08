#!/usr/bin/env bash
# Sets up, builds and runs the service. Without REDIS_ADDR, and with nothing
# answering at localhost:6379, a private redis-server is started first, its
# data under .run/redis of this checkout; it is stopped (and saves its data
# there for the next run) when the service exits, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vostrel_bin >/dev/null

if [ -z "${REDIS_ADDR:-}" ] && ! redis-cli -h localhost -p 6379 ping >/dev/null 2>&1; then
  mkdir -p .run/redis
  echo "run: starting a private redis-server on localhost:6379 (data in .run/redis)" >&2
  redis-server --bind "127.0.0.1 -::1" --port 6379 --dir "$PWD/.run/redis" \
    --daemonize yes --pidfile "$PWD/.run/redis/redis.pid" --logfile "$PWD/.run/redis/redis.log"
  for _ in $(seq 1 100); do
    redis-cli -h localhost -p 6379 ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  redis_pid=$(cat .run/redis/redis.pid)
  stop_private_redis() {
    # SIGTERM: redis-server saves its data under .run/redis, then exits.
    kill -TERM "$redis_pid" 2>/dev/null || return 0
    for _ in $(seq 1 100); do
      kill -0 "$redis_pid" 2>/dev/null || return 0
      sleep 0.1
    done
    echo "run: redis-server $redis_pid did not stop" >&2
  }
  # The daemon runs in a session of its own, so Ctrl-C reaches only the
  # service (which stops gracefully) and this script, which then stops the
  # daemon.
  trap stop_private_redis EXIT
fi
build/vostrel
