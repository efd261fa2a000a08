#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the unit and integration tests,
# the black-box tests of the built service, the same suites built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the browser test of
# the admin page. Fails on the first failing suite or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser
jobs=$(nproc)

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" 2>&1 | grep -Ev '^\[ *[0-9]+%\]|^-- ' || true
test -x build/vostrel

run_suites() {
  local dir=$1
  # Tests that check the timing of the poll loop run alone, so that other
  # suites do not delay their threads.
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -E 'PollLoop' --timeout 300
  ctest --test-dir "$dir" --output-on-failure -R 'PollLoop' --timeout 300
}

echo "== tests"
run_suites build

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVOSTREL_SANITIZE=ON -DVOSTREL_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs" 2>&1 | grep -Ev '^\[ *[0-9]+%\]|^-- ' || true
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suites build-asan
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== browser test"
(cd tests/browser && VOSTREL_BINARY="$PWD/../../build/vostrel" node --test)
