#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs one of them:
#   scripts/fuzz.sh TARGET SECONDS [extra libFuzzer flags]
# TARGET is the <name> of tests/fuzz/<name>_fuzz.cc, with an optional
# dictionary <name>.dict and extra flags <name>.flags beside it. The seeds of
# tests/fuzz/corpus/<name>/ are read; inputs found on the way go to
# build-fuzz/corpus/<name>/ and a failing input to build-fuzz/artifacts/.
# Exits non-zero on a finding. A finding's input, once fixed, belongs in
# tests/fuzz/corpus/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer flags]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -f "tests/fuzz/${target}_fuzz.cc" ]; then
  echo "fuzz: no target tests/fuzz/${target}_fuzz.cc" >&2
  exit 2
fi

if [ -z "${VOSTREL_FUZZ_BUILT:-}" ]; then
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_FUZZ=ON -DVOSTREL_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  cmake --build build-fuzz -j"${FUZZ_JOBS:-8}" --target "${target}_fuzz" 2>&1 |
    { grep -Ev '^\[ *[0-9]+%\]|^-- ' || true; }
fi

mkdir -p "build-fuzz/corpus/$target" "build-fuzz/artifacts"
mkdir -p "tests/fuzz/corpus/$target"
flags=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
       -artifact_prefix="build-fuzz/artifacts/${target}-")
if [ -f "tests/fuzz/${target}.dict" ]; then flags+=(-dict="tests/fuzz/${target}.dict"); fi
# tests/fuzz/<name>.flags: extra libFuzzer flags of that target, e.g. -max_len.
if [ -f "tests/fuzz/${target}.flags" ]; then read -r -a extra <"tests/fuzz/${target}.flags"; flags+=("${extra[@]}"); fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}
exec "build-fuzz/${target}_fuzz" "${flags[@]}" "$@" "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
