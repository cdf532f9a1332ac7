#!/usr/bin/env bash
# Two test hosts in network namespaces, "<tag>c" (10.77.0.1, the client's
# host) and "<tag>s" (10.77.0.2, the server's), joined by a path that a test
# can make fail:
#   direct:   one veth pair;
#   filtered: each namespace's veth ends on a bridge in the root namespace
#             together with a tap; vde_switch (hub) sits on the client side's
#             tap and wirefilter joins it to the server side's tap, adding
#             delay and loss (the kernel here has no netem).
#
# Usage: netns_rig.sh TAG direct|filtered [DELAY_MS LOSS_PERCENT]
#        netns_rig.sh sweep
#
# The first form sets everything up, prints "ready" and then holds it while
# its standard input stays open. At end of input (the test ended, also by a
# crash or a kill) or at SIGINT/SIGTERM/SIGHUP it removes all it made, by
# name and pid: the processes left in both namespaces, wirefilter and
# vde_switch, the namespaces, bridges and taps, and its socket folder; then it
# prints "down". TAG must be "bz<pid of the test><letter>" so that "sweep"
# (run before each set-up) can remove what a test that died with SIGKILL
# while its rig was coming up may have left behind.
set -u

readonly kClientAddr=10.77.0.1
readonly kServerAddr=10.77.0.2

cmd=${1:-}

# Every name this rig makes, for a tag.
names() {
  local t=$1
  ns_c=${t}c ns_s=${t}s
  veth_c=${t}vc veth_s=${t}vs      # inside the namespaces
  root_c=${t}rc root_s=${t}rs      # their root-side peers (filtered path)
  br_c=${t}bc br_s=${t}bs
  tap_c=${t}tc tap_s=${t}ts
  dir=/tmp/burrow-netns-$t
}

# Removes what the rig of `tag` made, whatever of it exists. Processes first:
# a namespace with a process in it outlives its deletion.
teardown() {
  local t=$1 pid ns
  names "$t"
  for pid in ${wirefilter_pid:-} ${switch_pid:-}; do kill "$pid" 2>/dev/null; done
  for ns in "$ns_c" "$ns_s"; do
    [ -e "/run/netns/$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for pid in ${wirefilter_pid:-} ${switch_pid:-}; do
    wait "$pid" 2>/dev/null
  done
  if [ -f "$dir/pids" ]; then
    # A sweep of a rig whose holder died: its own children by their pids.
    for pid in $(cat "$dir/pids"); do kill -KILL "$pid" 2>/dev/null; done
  fi
  for ns in "$ns_c" "$ns_s"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns" 2>/dev/null
  done
  local l
  for l in "$veth_c" "$veth_s" "$root_c" "$root_s" "$tap_c" "$tap_s" "$br_c" "$br_s"; do
    ip link show "$l" >/dev/null 2>&1 && ip link del "$l" 2>/dev/null
  done
  rm -rf "$dir"
}

if [ "$cmd" = sweep ]; then
  # Tags of rigs whose test process is gone.
  for t in $( { ip netns list 2>/dev/null | awk '{print $1}'; ip -o link show 2>/dev/null |
               awk -F': ' '{print $2}' | sed 's/@.*//'; ls /tmp 2>/dev/null |
               sed -n 's/^burrow-netns-//p'; } | sed -n 's/^\(bz[0-9]\+[a-z]\).*/\1/p' | sort -u); do
    owner=${t#bz}
    owner=${owner%?}
    [ -d "/proc/$owner" ] && continue
    teardown "$t"
  done
  exit 0
fi

tag=$cmd
mode=${2:-direct}
delay=${3:-0}
loss=${4:-0}
if ! [[ $tag =~ ^bz[0-9]+[a-z]$ ]] || [ ${#tag} -gt 12 ]; then
  echo "netns_rig: bad tag '$tag'" >&2
  exit 2
fi
names "$tag"
wirefilter_pid= switch_pid=

finish() {
  trap '' INT TERM HUP
  teardown "$tag"
  echo down
  exit 0
}
trap finish INT TERM HUP

fail() {
  echo "netns_rig: $*" >&2
  echo "failed: $*"
  finish
}

run() {
  local out
  if ! out=$("$@" 2>&1); then fail "$* -> $out"; fi
}

mkdir -p "$dir" || fail "cannot make $dir"
run ip netns add "$ns_c"
run ip netns add "$ns_s"
if [ "$mode" = direct ]; then
  run ip link add "$veth_c" netns "$ns_c" type veth peer name "$veth_s" netns "$ns_s"
else
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    fail "vde_switch and wirefilter are missing (scripts/bootstrap.sh installs vde2)"
  run ip link add "$veth_c" netns "$ns_c" type veth peer name "$root_c"
  run ip link add "$veth_s" netns "$ns_s" type veth peer name "$root_s"
  run ip link add "$br_c" type bridge
  run ip link add "$br_s" type bridge
  run ip tuntap add "$tap_c" mode tap
  run ip tuntap add "$tap_s" mode tap
  run ip link set "$root_c" master "$br_c"
  run ip link set "$tap_c" master "$br_c"
  run ip link set "$root_s" master "$br_s"
  run ip link set "$tap_s" master "$br_s"
  for l in "$root_c" "$root_s" "$tap_c" "$tap_s" "$br_c" "$br_s"; do run ip link set "$l" up; done
  # Both read commands from standard input and end at its end: a fifo that
  # this script holds open for writing keeps them quiet and ends them with it.
  run mkfifo "$dir/hold"
  exec 3<>"$dir/hold"
  setsid vde_switch --hub --tap "$tap_c" --sock "$dir/switch" <"$dir/hold" 3>&- >"$dir/switch.log" 2>&1 &
  switch_pid=$!
  echo "$switch_pid" >>"$dir/pids"
  for _ in $(seq 100); do [ -S "$dir/switch/ctl" ] && break; sleep 0.05; done
  [ -S "$dir/switch/ctl" ] || fail "vde_switch did not start: $(cat "$dir/switch.log")"
  setsid wirefilter -v "$dir/switch:tap://$tap_s" -d "$delay" -l "$loss" <"$dir/hold" 3>&- \
    >"$dir/wirefilter.log" 2>&1 &
  wirefilter_pid=$!
  echo "$wirefilter_pid" >>"$dir/pids"
fi
run ip -n "$ns_c" addr add "$kClientAddr/24" dev "$veth_c"
run ip -n "$ns_s" addr add "$kServerAddr/24" dev "$veth_s"
for ns in "$ns_c" "$ns_s"; do run ip -n "$ns" link set lo up; done
run ip -n "$ns_c" link set "$veth_c" up
run ip -n "$ns_s" link set "$veth_s" up
echo ready

# Hold until the test lets go.
while read -r _; do :; done
finish
