#!/usr/bin/env bash
# Sets up the machine, builds burrow with its tests twice (optimised, and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in both;
# then a short run of every fuzz target, and the server's and the client's
# tests under ThreadSanitizer.
# It first checks the sources for coroutine forms that g++ 12 miscompiles;
# a warning in our own code fails either build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

echo "== coroutine forms that g++ 12 miscompiles"
"$root/scripts/check_coroutines.sh"

"$root/scripts/bootstrap.sh" test

echo "== release build and tests"
"$root/scripts/build.sh" "$root/build" -DBURROW_TESTS=ON -DBURROW_BENCH=ON -DBURROW_WERROR=ON
ctest --test-dir "$root/build" --output-on-failure --no-tests=error -j"$jobs" --timeout 300

echo "== Debian package: install, a tunnel from the installed files, purge"
"$root/packaging/test_package.sh" "$root/build"

echo "== sanitizer build and tests"
"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DBURROW_SANITIZE=ON -DBURROW_TESTS=ON -DBURROW_BENCH=OFF -DBURROW_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure --no-tests=error -j"$jobs" --timeout 600

echo "== fuzz targets: a short run of each (clang, ASan + UBSan)"
"$root/scripts/fuzz.sh" 30 "$root/build-fuzz"

echo "== thread sanitizer build: the server's and the client's tests"
"$root/scripts/tsan.sh" "$root/build-tsan"
