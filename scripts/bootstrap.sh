#!/usr/bin/env bash
# Installs the Debian packages burrow needs. Safe to run again: it installs
# only what is missing.
#   scripts/bootstrap.sh run    what building and running burrow needs
#   scripts/bootstrap.sh [test] that, and what its tests and benchmarks need
#                               (with the node packages of the browser test)
set -euo pipefail
mode=${1:-test}
case "$mode" in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# Building and running.
packages=(
  build-essential cmake ninja-build git pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libfmt-dev
  ca-certificates
)

if [ "$mode" = test ]; then
  # Tests and benchmarks: the test frameworks, real clients and peers.
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    curl openssl python3 tinyproxy
  )
  # Deployment tests: the reverse proxies of the recipes, systemd-analyze for
  # the units, man for the manual page.
  packages+=(nginx haproxy systemd man-db)
  # Fault tests: test hosts in network namespaces, nftables to drop a path,
  # vde2's vde_switch and wirefilter for delay and loss.
  packages+=(iproute2 nftables vde2)
  # The libFuzzer targets: clang with its fuzzer and sanitizer runtimes.
  packages+=(clang libclang-rt-14-dev)
  # The status page's browser test: Chromium, and Node.js with npm unless a
  # node is there already.
  packages+=(chromium)
  if ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: all packages present"
elif [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing packages: ${missing[*]}" >&2
  echo "bootstrap: run as root:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
else
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "$mode" = test ] || exit 0

# The recipe tests start nginx and HAProxy themselves, on loopback; the
# services their packages start on a systemd host are not wanted.
if [ "$(id -u)" -eq 0 ] && [ -d /run/systemd/system ]; then
  systemctl disable --now nginx.service haproxy.service >/dev/null 2>&1 || true
fi

# Node packages of the browser test, again only when the lock file is newer
# than the last install (npm ci keeps its own copy in node_modules).
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! "$browser_dir/node_modules/.package-lock.json" -nt "$browser_dir/package-lock.json" ]; then
  echo "bootstrap: installing the browser test's node packages"
  (cd "$browser_dir" && npm ci --no-audit --no-fund)
fi
