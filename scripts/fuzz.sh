#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan) and runs each one
# for a while on a copy of its corpus, as many at once as there are cores.
# A crash, a leak or a broken invariant fails the run; the input that did it
# is left in <build>/artifacts/ (add it to fuzz/corpus/<target>/ once fixed).
#   scripts/fuzz.sh [seconds per target] [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build=${2:-"$root/build-fuzz"}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
targets=(messages ext_frame base64 sortable_id socks5 connect http_head)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBURROW_FUZZ=ON \
  -DBURROW_TESTS=OFF -DBURROW_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build" -j"$jobs" "${targets[@]/%/_fuzz}"

work="$build/runs"
rm -rf "$work"
mkdir -p "$work" "$build/artifacts"
run_one() {
  local t=$1 seconds=$2 build=$3 root=$4
  local dir="$build/runs/$t"
  mkdir -p "$dir/corpus"
  cp "$root/fuzz/corpus/$t/"* "$dir/corpus/"
  if "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$dir/corpus" >"$dir/log" 2>&1; then
    echo "fuzz $t: $(grep -m1 stat::number_of_executed_units "$dir/log" | awk '{print $2}') runs, no finding"
  else
    echo "fuzz $t: FAILED, see $dir/log and $build/artifacts/" >&2
    tail -40 "$dir/log" >&2
    return 1
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$root"
