# shellcheck shell=bash
# Loopback ports for the shell tests; sourced. The caller defines fail()
# and wait_seconds.
# shellcheck disable=SC2154

# A free port below the ephemeral range, locked as the C++ tests lock theirs.
# The lock lives as long as the shell that calls this, so call it as
#   free_port >file; port=$(<file)
# and not in a $( ) subshell.
free_port() {
  local p fd
  mkdir -p /tmp/burrow-test-ports
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % 22000))
    ss -Htln "sport = :$p" | grep -q . && continue
    exec {fd}>"/tmp/burrow-test-ports/$p"
    if flock -n "$fd"; then echo "$p"; return; fi
    exec {fd}>&-
  done
  fail "no free port"
}

# Waits until something accepts on 127.0.0.1:$1.
await_port() {
  for _ in $(seq $((wait_seconds * 20))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing accepts on port $1"
}
