#!/usr/bin/env bash
# Checks bench/wan/wan.sh on a short run: the link delays each way by what
# was asked (the direct row's round trip and time to first byte), and the
# script leaves no namespace, link, folder or process behind, neither after
# a run nor when stopped (SIGTERM) in the middle of one.
#
# Usage: wan_test.sh BUILD_DIR. Exits 77 (skipped) without root or vde2.
set -u

build=${1:?usage: wan_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
wan="$here/wan.sh"
# The one-way delay of the short runs; large against the noise of the machine.
readonly kDelayMs=10

if [ "$(id -u)" -ne 0 ] || ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
  echo "wan_test: needs root and vde2, skipped"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tmp=$(mktemp -d /tmp/burrow-wan-test.XXXXXX)
run_pid=
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then kill "$run_pid"; wait "$run_pid"; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# A test stopped by its runner's timeout stops its run too, which then
# removes what it made.
trap 'exit 130' INT
trap 'exit 143' TERM

# Everything a run of wan.sh with pid $1 may have left: namespaces and links
# named after its rig's tag, the rig's folder, and the processes listed in $2.
check_gone() {
  local pid=$1 pids_file=$2 what=$3 p
  local tag="bz${pid}w"
  if ip netns list | grep -q "^$tag"; then fail "$what: namespace left: $(ip netns list | grep "^$tag")"; fi
  if ip -o link show | grep -q ": $tag"; then fail "$what: links left: $(ip -o link show | grep -o ": $tag[^:@]*" | tr '\n' ' ')"; fi
  [ -e "/tmp/burrow-netns-$tag" ] && fail "$what: /tmp/burrow-netns-$tag left"
  compgen -G "/tmp/burrow-wan-$pid.*" >/dev/null && fail "$what: $(compgen -G "/tmp/burrow-wan-$pid.*") left"
  for p in $(cat "$pids_file" 2>/dev/null); do
    if [ -d "/proc/$p" ] && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; then
      fail "$what: process $p left: $(tr '\0' ' ' <"/proc/$p/cmdline")"
    fi
  done
}

# Notes the processes in the run's namespaces and the link's helpers, while
# it runs, into $2.
note_pids() {
  local tag="bz${1}w" ns
  : >"$2"
  for ns in "${tag}c" "${tag}s"; do ip netns pids "$ns" 2>/dev/null >>"$2"; done
  cat "/tmp/burrow-netns-$tag/pids" >>"$2" 2>/dev/null
}

# Waits up to $3 seconds for the line $2 in file $1.
wait_for_line() {
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits for the run $1 to end, at most $2 seconds (then stops it); sets status.
wait_run() {
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    fail "wan.sh did not end within $2 s"
    kill -TERM "$1"
  fi
  wait "$1"
  status=$?
}

# ---- a short run to its end ----

client_help=$("$build/src/burrow" client --help 2>&1)
# Two tunnels are enough to show that a row with several runs and is named.
conn_rows=()
if grep -qE -- '-conn([^-_[:alnum:]]|$)' <<<"$client_help"; then conn_rows=(--conns 1,2); fi
BUILD=$build "$wan" --no-peers --delay "$kDelayMs" "${conn_rows[@]}" -- --figures conns,rtt --figure-time 2 \
  >"$tmp/run.out" 2>"$tmp/run.err" &
run_pid=$!
if wait_for_line "$tmp/run.err" '^== direct' 120; then note_pids "$run_pid" "$tmp/run.pids"; fi
wait_run "$run_pid" 200
ended_pid=$run_pid
run_pid=
if [ "$status" -ne 0 ]; then
  fail "wan.sh exited with $status"
  tail -n 30 "$tmp/run.err"
fi
check_gone "$ended_pid" "$tmp/run.pids" "after a run"
[ -s "$tmp/run.pids" ] || fail "no process of the run was seen"

# The direct row: | direct | - | ... with the round trip in the rtt p50
# column and the time to the first byte in round trips (a TCP connect and one
# echo: two).
header=$(grep '^| proxy' "$tmp/run.out")
direct=$(grep '^| direct ' "$tmp/run.out")
# The cell of table row $1 under the header $3, of the header line $2.
column() {
  awk -v row="$1" -v head="$2" -v want="$3" 'BEGIN {
    n = split(head, hs, "|"); split(row, rs, "|")
    for (i = 1; i <= n; i++) {
      h = hs[i]; gsub(/^ +| +$/, "", h)
      if (h == want) { v = rs[i]; gsub(/ /, "", v); print v }
    } }'
}
rtt=$(column "$direct" "$header" "rtt p50 ms")
rtts=$(column "$direct" "$header" "ttfb p50 / RTT")
if [ -z "$rtt" ] || ! awk -v x="$rtt" -v d="$kDelayMs" 'BEGIN { exit !(x >= 2 * d && x < 2 * d + 30) }'; then
  fail "direct round trip '$rtt' ms, expected about $((2 * kDelayMs)) ms"
fi
if [ -z "$rtts" ] || ! awk -v x="$rtts" 'BEGIN { exit !(x >= 1.8 && x <= 3) }'; then
  fail "direct time to first byte '$rtts' round trips, expected about 2"
fi
rows=("burrow")
grep -q -- '-legacy-wire' <<<"$client_help" && rows+=("burrow legacy")
if [ ${#conn_rows[@]} -gt 0 ]; then
  rows+=("burrow conn2")
  grep -q -- '-legacy-wire' <<<"$client_help" && rows+=("burrow conn2 legacy")
fi
for row in "${rows[@]}"; do
  line=$(grep "^| $row *| ws " "$tmp/run.out")
  [ -n "$line" ] || fail "no row '$row' over ws"
  grep -qE '\| (err|t/o) ' <<<"$line" && fail "row '$row' failed: $line"
done

# ---- stopped while it measures ----

# SIGTERM: a script started in the background, as here, ignores SIGINT.
BUILD=$build "$wan" --no-peers --delay "$kDelayMs" -- --figure-time 30 \
  >"$tmp/int.out" 2>"$tmp/int.err" &
run_pid=$!
if wait_for_line "$tmp/int.err" '^== direct' 120; then
  note_pids "$run_pid" "$tmp/int.pids"
  kill -TERM "$run_pid"
  wait_run "$run_pid" 30
  ended_pid=$run_pid
  run_pid=
  [ "$status" -eq 143 ] || fail "stopped wan.sh exited with $status, not 143"
  check_gone "$ended_pid" "$tmp/int.pids" "after a stop"
  [ -s "$tmp/int.pids" ] || fail "no process of the stopped run was seen"
else
  fail "the second run did not reach its measurements"
  tail -n 30 "$tmp/int.err"
fi

if [ "$failures" -ne 0 ]; then
  echo "wan_test: $failures checks failed"
  exit 1
fi
echo "wan_test: all checks passed"
