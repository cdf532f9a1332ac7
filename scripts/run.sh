#!/usr/bin/env bash
# Sets up the machine, builds burrow and runs it.
#   scripts/run.sh            a local server on 127.0.0.1:1088 and a client on it
#                             (SOCKS5 127.0.0.1:1080, HTTP proxy 127.0.0.1:1086)
#                             in the foreground until Ctrl+C
#   scripts/run.sh ARGS...    burrow ARGS...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" "$root/build" -DBURROW_TESTS=OFF -DBURROW_BENCH=OFF >/dev/null
bin="$root/build/src/burrow"

if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi

pids=()
stop() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

"$bin" server --addr 127.0.0.1:1088 &
pids+=($!)
sleep 1
"$bin" client --remote ws://127.0.0.1:1088 --addr 127.0.0.1:1080 \
  --http --http-addr 127.0.0.1:1086 &
pids+=($!)
# Ends when either side ends (or on Ctrl+C).
wait -n "${pids[@]}" || true
