#!/usr/bin/env bash
# Sets up, builds and runs every test suite: the unit and integration tests,
# the black-box tests of the built service, the same suites built with
# AddressSanitizer and UndefinedBehaviorSanitizer, the browser test of the
# admin page, the Standard Webhooks receiver test, and each fuzz target for
# 15 s. Warnings are errors. Fails on a
# failed build, the first failing suite, a sanitizer report or a fuzz finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --browser
jobs=${JOBS:-$(nproc)}

# Builds quietly; the build's own status is the pipeline's (pipefail), since
# the filter itself never fails.
build() {
  cmake --build "$1" -j"$jobs" "${@:2}" 2>&1 | { grep -Ev '^\[ *[0-9]+%\]|^-- ' || true; }
}

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_WERROR=ON >/dev/null
build build
test -x build/vostrel

run_suites() {
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j"$jobs" --timeout 300
}

echo "== tests"
run_suites build

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVOSTREL_SANITIZE=ON -DVOSTREL_BENCH=OFF \
  -DVOSTREL_WERROR=ON >/dev/null
build build-asan
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suites build-asan
unset ASAN_OPTIONS UBSAN_OPTIONS

echo "== browser test"
(cd tests/browser && VOSTREL_BINARY="$PWD/../../build/vostrel" node --test)

echo "== webhook receiver test (standardwebhooks)"
(cd tests/webhooks && VOSTREL_BINARY="$PWD/../../build/vostrel" node --test)
echo "== node source test (anvil)"
(cd tests/node && VOSTREL_BINARY="$PWD/../../build/vostrel" node --test)

echo "== fuzz targets, 15 s each"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_FUZZ=ON -DVOSTREL_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
build build-fuzz --target vostrel_fuzz
for src in tests/fuzz/*_fuzz.cc; do
  name=$(basename "$src" _fuzz.cc)
  log="build-fuzz/$name.log"
  if ! VOSTREL_FUZZ_BUILT=1 bash scripts/fuzz.sh "$name" 15 >"$log" 2>&1; then
    cat "$log"
    echo "fuzz: finding in $name" >&2
    exit 1
  fi
  echo "$name: $(grep -m1 '^stat::number_of_executed_units' "$log")"
done
