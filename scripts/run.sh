#!/usr/bin/env bash
# Sets up the machine, builds burrow and runs it.
#   scripts/run.sh            a local server on 127.0.0.1:1088 and a client on it
#                             (SOCKS5 127.0.0.1:1080, HTTP proxy 127.0.0.1:1086)
#                             in the foreground until Ctrl+C; the server logs to
#                             build/run/server.log, the terminal shows the client
#   scripts/run.sh ARGS...    burrow ARGS...
# Exits non-zero when a process it started failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/scripts/bootstrap.sh" run
# Only the binary; a build folder configured by scripts/test.sh keeps its
# tests and benchmarks.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBURROW_TESTS=OFF -DBURROW_BENCH=OFF >/dev/null
fi
ninja -C "$build" burrow >/dev/null
bin="$build/src/burrow"

if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi

logdir="$build/run"
mkdir -p "$logdir"
server_log="$logdir/server.log"

server=
client=
stopping=
# Ctrl+C reaches the client through the terminal (the server, started in
# the background, ignores it): wait for the client's own shutdown, then end
# the server. A TERM to this script ends both.
trap 'stopping=1' INT
trap 'stopping=1; kill -TERM $client $server 2>/dev/null || true' TERM

# The server's log goes to a file, so that the client's live table never
# draws over one of its lines.
"$bin" server --addr 127.0.0.1:1088 >"$server_log" 2>&1 &
server=$!
echo "server log: $server_log"
up=
for _ in $(seq 100); do
  if grep -q "listening for incoming messages." "$server_log" 2>/dev/null &&
    (exec 3<>/dev/tcp/127.0.0.1/1088) 2>/dev/null; then
    up=1
    break
  fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$up" ]; then
  echo "run.sh: the server did not start:" >&2
  cat "$server_log" >&2
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  exit 1
fi

"$bin" client --remote ws://127.0.0.1:1088 --addr 127.0.0.1:1080 \
  --http --http-addr 127.0.0.1:1086 &
client=$!

# Ends when either side ends (or on Ctrl+C); the status is the first one's,
# unless the user asked to stop.
status=0
wait -n "$server" "$client" || status=$?
if [ -n "$stopping" ]; then
  status=0
  wait "$client" 2>/dev/null || true
fi
for p in $client $server; do kill -TERM "$p" 2>/dev/null || true; done
wait "$server" 2>/dev/null || true
wait "$client" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "run.sh: a process ended with status $status (server log: $server_log)" >&2
fi
exit "$status"
