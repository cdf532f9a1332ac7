#!/usr/bin/env bash
# Builds the server's and the client's tests under ThreadSanitizer and runs
# them: the server runs one event loop per core, and the hub pool, the hub
# collection, the proxy map and the connection table are shared across them.
#   scripts/tsan.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-tsan"}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# -O1 with line tables: reports with usable stacks at half the build time.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DBURROW_TSAN=ON -DBURROW_TESTS=ON -DBURROW_BENCH=OFF -DBURROW_WERROR=ON >/dev/null
# The tests of the server and the client, and of what they share across
# loops; other tests stay single-threaded.
mapfile -t targets < <(ninja -C "$build" -t targets all |
  grep -oE '^tests/(tunnel|client)/[a-z_]+_test:' | sed 's|.*/||; s|:$||' |
  grep -E '^(server_|client_|task_group_|concurrent_websocket_|status_|conn_records_|relay_pump_|tunnel_slot_)')
[ ${#targets[@]} -gt 0 ] || { echo "tsan.sh: no test targets found" >&2; exit 1; }
# The client with several tunnels runs one event loop per tunnel: its
# end-to-end test runs the program itself, built under the sanitizer too.
ninja -C "$build" -j"$jobs" "${targets[@]}" burrow client_pool_test
# A target not built leaves a *_NOT_BUILT placeholder behind in ctest; the
# browser and the other e2e tests are left to the other builds.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build" -E '_NOT_BUILT$' -LE '^(browser|e2e)$' --output-on-failure --no-tests=error -j"$jobs" --timeout 600
# A report ends the program with a failure, which fails its test.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build" -R '^ClientPool\.' --output-on-failure --no-tests=error -j"$jobs" --timeout 600
