#!/usr/bin/env bash
# Installs what building, running and testing Vostrel needs, from Debian's
# packages (and, with --browser, the npm packages of the Node tests: the one
# that drives Chromium, and the Standard Webhooks verifier).
# Idempotent: quiet and quick when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

want_browser=0
want_bench=0
for a in "$@"; do
  case "$a" in
    --browser) want_browser=1 ;;
    --bench) want_bench=1 ;;
    *) echo "usage: $0 [--browser] [--bench]" >&2; exit 2 ;;
  esac
done

pkgs=(g++ cmake make pkg-config ca-certificates
      libboost1.81-dev libboost-json1.81-dev
      libhiredis-dev libcurl4-openssl-dev libssl-dev libgtest-dev redis-server curl
      clang-14 libclang-rt-14-dev
      prometheus  # for promtool, which checks the /metrics output
      # the Debian package: its dependencies (dpkg-shlibdeps, which CPack finds
      # ELF files for with file), man page, lintian, the unit's checks
      # (systemd-analyze, strace) and the install test (adduser, pgrep)
      dpkg-dev file help2man lintian systemd strace adduser procps)
if [ "$want_browser" = 1 ]; then pkgs+=(chromium fonts-wqy-microhei nodejs npm); fi
if [ "$want_bench" = 1 ]; then pkgs+=(wrk nginx-light); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node and npm may come from elsewhere than Debian; accept them on PATH.
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # libboost1.81-dev conflicts with 1.74's headers; apt removes those as needed.
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "$want_browser" = 1 ] && [ ! -d tests/browser/node_modules/playwright-core ]; then
  echo "setup: installing playwright-core"
  (cd tests/browser && npm install --no-audit --no-fund --silent)
fi
if [ "$want_browser" = 1 ] && [ ! -d tests/webhooks/node_modules/standardwebhooks ]; then
  echo "setup: installing standardwebhooks"
  (cd tests/webhooks && npm install --no-audit --no-fund --silent)
fi
# The node test's development chain (anvil's binary ships in its npm
# package), Solidity compiler and client library, from the committed lock.
if [ "$want_browser" = 1 ] && [ ! -x tests/node/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil ]; then
  echo "setup: installing the node test's packages (anvil, solc, ethers)"
  (cd tests/node && npm ci --no-audit --no-fund --silent)
fi
