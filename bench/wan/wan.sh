#!/usr/bin/env bash
# Runs the tunnel benchmark across an emulated WAN. Two network namespaces,
# a client host and a server host, are joined by tests/robustness/netns_rig.sh
# (veths on bridges with taps, vde_switch and wirefilter between them, which
# adds the delay and the loss, each way). The server host runs the targets (on
# its loopback and its link address), sshd, a v2ray server and one burrow
# server per burrow row; the client host runs ssh -D, two v2ray clients (plain
# and mux), the burrow clients and wan_bench, which measures every row
# through the SOCKS5 ports on the client host's loopback, and "direct"
# straight across the link. Everything made is removed on the way out, also
# when interrupted.
#
# Usage: bench/wan/wan.sh [--quick] [--delay MS] [--loss PCT] [--build DIR]
#                         [--conns LIST] [--client-arg ARG]... [--no-burrow]
#                         [--no-peers] [--record [FILE]] [-- more wan_bench measure options]
#   --delay MS        one-way delay of the link (default 20: a 40 ms round trip)
#   --loss PCT        packet loss of the link, each way (default 0)
#   --conns LIST      the burrow clients' tunnel counts (--conn), comma-separated
#                     (default 1,4; 1 alone for a burrow without --conn)
#   --client-arg ARG  one more argument for every burrow client (repeatable)
#   --record          append the table as a section to bench/RESULTS.md (or FILE)
# BUILD (or --build) names the build directory, default <repo>/build; wan_bench
# and burrow are built there when missing. Needs root.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
command_line=
[ $# -gt 0 ] && command_line=$(printf ' %q' "$@")
build=${BUILD:-"$root/build"}
quick=0 delay=20 loss=0 burrow=1 peers=1 record= conns=
client_args=() extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --delay) delay=$2; shift ;;
    --loss) loss=$2; shift ;;
    --build) build=$2; shift ;;
    --conns) conns=$2; shift ;;
    --client-arg) client_args+=("$2"); shift ;;
    --no-burrow) burrow=0 ;;
    --no-peers) peers=0 ;;
    --record)
      record="$root/bench/RESULTS.md"
      if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then record=$2; shift; fi ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "wan.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ $delay =~ ^[0-9]+$ ]] && [ "$delay" -le 1000 ] || { echo "wan.sh: bad --delay $delay" >&2; exit 2; }
[[ $loss =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "wan.sh: bad --loss $loss" >&2; exit 2; }
# The client's own cap on --conn.
readonly kMaxConns=256
if [ -n "$conns" ]; then
  for n in ${conns//,/ }; do
    [[ $n =~ ^[1-9][0-9]*$ ]] && [ "$n" -le "$kMaxConns" ] || { echo "wan.sh: bad --conns $conns" >&2; exit 2; }
  done
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "wan.sh: needs root (network namespaces)" >&2
  exit 1
fi

# ---- packages ----

need=()
command -v ip >/dev/null 2>&1 || need+=(iproute2)
command -v vde_switch >/dev/null 2>&1 && command -v wirefilter >/dev/null 2>&1 || need+=(vde2)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
if [ "$peers" = 1 ]; then
  [ -x /usr/sbin/sshd ] || need+=(openssh-server)
  command -v ssh >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1 || need+=(openssh-client)
  command -v v2ray >/dev/null 2>&1 || need+=(v2ray)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "wan.sh: installing ${need[*]}" >&2
  # Installing openssh-server would start the system's sshd; a policy that
  # refuses service starts keeps the install from touching anything running.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${need[@]}" >&2
  if [ "$made_policy" = 1 ]; then rm -f "$policy"; fi
fi

bench="$build/bench/wan_bench"
burrow_bin="$build/src/burrow"
if [ ! -x "$bench" ] || [ ! -x "$burrow_bin" ]; then
  echo "wan.sh: building wan_bench and burrow in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBURROW_BENCH=ON >&2
  jobs=$(nproc)
  [ "$jobs" -gt 4 ] && jobs=4
  ninja -C "$build" -j"$jobs" wan_bench burrow >&2
fi

# ---- the link ----

rig="$root/tests/robustness/netns_rig.sh"
# The rig's names: "bz<pid of its owner><letter>", and namespaces TAG"c" and
# TAG"s"; a sweep removes what an owner killed by SIGKILL left behind.
tag="bz$$w"
ns_c=${tag}c ns_s=${tag}s
client_host=10.77.0.1 server_host=10.77.0.2
tmp=$(mktemp -d "/tmp/burrow-wan-$$.XXXXXX")
pids=()
made_privsep=0
rig_pid=
cleanup() {
  trap '' INT TERM HUP
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  if [ -n "$rig_pid" ]; then
    # The end of its input: the rig removes the namespaces (and whatever still
    # runs in them), wirefilter, vde_switch, the bridges and the taps.
    eval "exec $rig_in>&-"
    for _ in $(seq 100); do kill -0 "$rig_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$rig_pid" 2>/dev/null || true
  fi
  wait "${pids[@]}" $rig_pid 2>/dev/null || true
  if [ "$made_privsep" = 1 ]; then rmdir /run/sshd 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$rig" sweep
coproc RIG { exec "$rig" "$tag" filtered "$delay" "$loss"; }
rig_pid=$RIG_PID
rig_out=${RIG[0]}
# Bash keeps the coproc's descriptors from the commands it starts, so only
# this script holds the rig's input.
rig_in=${RIG[1]}
if ! read -r -t 30 state <&"$rig_out" || [ "$state" != ready ]; then
  echo "wan.sh: the link did not come up: ${state:-no answer}" >&2
  exit 1
fi
echo "wan.sh: link up: $ns_c ($client_host) <-> $ns_s ($server_host), $delay ms each way, $loss % loss each way" >&2

# Send buffers that can fill the path: the default largest one (4 MiB) would
# hold every row well below the link's ceiling at a 40 ms round trip. Only
# the two namespaces' own settings change.
for ns in "$ns_c" "$ns_s"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_wmem="4096 16384 33554432"
done
congestion=$(ip netns exec "$ns_c" sysctl -n net.ipv4.tcp_congestion_control)

# Starts a command in namespace $1 in the background, its output to log $2;
# sets started_pid. `ip netns exec` runs the command in its own process.
start_in() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" </dev/null >"$tmp/$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
}

# Waits until $2:$3 accepts in namespace $1, while process $4 lives; $5 is its log.
wait_port() {
  local ns=$1 host=$2 port=$3 pid=$4 log=$5
  for _ in $(seq 150); do
    if ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "wan.sh: process $pid ended before $host:$port accepted:" >&2
      tail -n 20 "$tmp/$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "wan.sh: $host:$port did not accept in 15 s" >&2
  tail -n 20 "$tmp/$log" >&2
  exit 1
}

# ---- the targets, on the server host ----

# They serve until they are stopped, at most as long as a whole run may take.
# (Started by ip netns exec itself: a function in the background would be a
# subshell, whose pid is not the targets'.)
ip netns exec "$ns_s" "$bench" targets --listen 0.0.0.0 --time-limit 3600 </dev/null \
  >"$tmp/targets.out" 2>"$tmp/targets.log" &
targets_pid=$!
pids+=("$targets_pid")
for _ in $(seq 100); do
  grep -q '^ports ' "$tmp/targets.out" 2>/dev/null && break
  kill -0 "$targets_pid" 2>/dev/null || break
  sleep 0.1
done
read -r _ source_port sink_port echo_port <"$tmp/targets.out" || true
if [ -z "${echo_port:-}" ]; then
  echo "wan.sh: the targets did not start:" >&2
  cat "$tmp/targets.log" >&2
  exit 1
fi

measure=(--targets "$source_port,$sink_port,$echo_port" --server-host "$server_host" --direct
         --path-rtt "$((2 * delay))")

# ---- burrow: one server and one client per row ----

# One row per entry: LABEL (NAME/TRANSPORT)|SERVER ARGUMENTS|CLIENT ARGUMENTS;
# every client also gets the --client-arg arguments. Arguments are split on
# blanks.
burrow_rows=()
legacy_note=
if [ "$burrow" = 1 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 2 -subj "/CN=$server_host" \
    -addext "subjectAltName=IP:$server_host" >"$tmp/openssl.log" 2>&1
  tls_server="--tls --tls-cert-file $tmp/cert.pem --tls-key-file $tmp/key.pem"
  tls_client="--skip-tls-verify"
  client_help=$("$burrow_bin" client --help 2>&1 || true)
  server_help=$("$burrow_bin" server --help 2>&1 || true)
  # A second tunnel count by default: enough tunnels that one lost segment
  # holds up only a quarter of the streams.
  has_conn=0
  grep -qE -- '-conn([^-_[:alnum:]]|$)' <<<"$client_help" && has_conn=1
  if [ -z "$conns" ]; then
    conns=1
    [ "$has_conn" = 1 ] && conns=1,4
  elif [ "$has_conn" = 0 ] && [ "$conns" != 1 ]; then
    echo "wan.sh: this burrow client has no --conn option" >&2
    exit 2
  fi
  legacy_server= has_legacy=0
  # A client with --legacy-wire never announces the extension, so the plain
  # wire needs the option on the client; on the server too once it has it.
  if grep -q -- '-legacy-wire' <<<"$client_help"; then
    has_legacy=1
    if grep -q -- '-legacy-wire' <<<"$server_help"; then
      legacy_server=--legacy-wire
    else
      legacy_note="This burrow server has no --legacy-wire yet: the legacy rows give it to the clients only."
    fi
  else
    legacy_note="This burrow has no --legacy-wire yet: no \"burrow legacy\" rows."
  fi
  # Per tunnel count: the extension and the plain wire, over ws and wss.
  for n in ${conns//,/ }; do
    name=burrow conn_arg=
    if [ "$n" != 1 ]; then name="burrow conn$n" conn_arg="--conn $n"; fi
    burrow_rows+=("$name/ws||$conn_arg" "$name/wss|$tls_server|$tls_client $conn_arg")
    if [ "$has_legacy" = 1 ]; then
      burrow_rows+=("$name legacy/ws|$legacy_server|--legacy-wire $conn_arg"
                    "$name legacy/wss|$tls_server $legacy_server|$tls_client --legacy-wire $conn_arg")
    fi
    if [ "$n" = 1 ] && grep -q -- '-early-open' <<<"$client_help"; then
      burrow_rows+=("burrow no early open/ws||--early-open=false")
    fi
  done
  [ -z "$legacy_note" ] || echo "wan.sh: $legacy_note" >&2
fi

port=8000
for row in "${burrow_rows[@]}"; do
  IFS='|' read -r label server_args client_args_row <<<"$row"
  transport=${label##*/}
  port=$((port + 1))
  socks=$((port + 1000))
  read -ra sa <<<"$server_args"
  read -ra ca <<<"$client_args_row"
  name=${label// /-}
  name=${name//\//-}
  start_in "$ns_s" "$name-server.log" "$burrow_bin" server --addr "$server_host:$port" "${sa[@]}"
  server_pid=$started_pid
  wait_port "$ns_s" "$server_host" "$port" "$server_pid" "$name-server.log"
  start_in "$ns_c" "$name-client.log" "$burrow_bin" client \
    --remote "$transport://$server_host:$port/" --addr "127.0.0.1:$socks" \
    "${ca[@]}" "${client_args[@]}"
  client_pid=$started_pid
  wait_port "$ns_c" 127.0.0.1 "$socks" "$client_pid" "$name-client.log"
  measure+=(--proxy "$label=127.0.0.1:$socks" --client-pid "$label=$client_pid"
            --server-pid "$label=$server_pid")
done

# ---- the peers: ssh -D and v2ray ----

if [ "$peers" = 1 ]; then
  user=$(id -un)
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
  cp "$tmp/user_key.pub" "$tmp/authorized_keys"
  chmod 600 "$tmp/authorized_keys"
  sshd_port=2222
  cat >"$tmp/sshd_config" <<EOF
Port $sshd_port
ListenAddress $server_host
HostKey $tmp/host_key
PidFile none
AuthorizedKeysFile $tmp/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
# The keys live under /tmp, which is world-writable.
StrictModes no
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
Compression no
LogLevel ERROR
EOF
  # sshd wants its privilege separation directory, which only its service
  # start would have made.
  if [ ! -d /run/sshd ]; then
    mkdir -p /run/sshd
    chmod 755 /run/sshd
    made_privsep=1
  fi
  start_in "$ns_s" sshd.log /usr/sbin/sshd -f "$tmp/sshd_config" -D -e
  sshd_pid=$started_pid
  wait_port "$ns_s" "$server_host" "$sshd_port" "$sshd_pid" sshd.log
  ssh_socks=1080
  start_in "$ns_c" ssh.log ssh -F /dev/null -N -D "127.0.0.1:$ssh_socks" -c aes128-gcm@openssh.com \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile="$tmp/known_hosts" \
    -o IdentitiesOnly=yes -i "$tmp/user_key" -o BatchMode=yes \
    -o ExitOnForwardFailure=yes -o Compression=no -o LogLevel=ERROR \
    -p "$sshd_port" "$user@$server_host"
  ssh_pid=$started_pid
  wait_port "$ns_c" 127.0.0.1 "$ssh_socks" "$ssh_pid" ssh.log
  ssh_label="ssh -D/aes128-gcm"
  measure+=(--proxy "$ssh_label=127.0.0.1:$ssh_socks" --client-pid "$ssh_label=$ssh_pid"
            --server-pid "$ssh_label=$sshd_pid")

  uuid=$(cat /proc/sys/kernel/random/uuid)
  v2_port=10001
  cat >"$tmp/v2ray-server.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{
    "listen": "$server_host", "port": $v2_port, "protocol": "vless",
    "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
    "streamSettings": {"network": "ws", "wsSettings": {"path": "/vless"}}
  }],
  "outbounds": [{"protocol": "freedom"}]
}
EOF
  start_in "$ns_s" v2ray-server.log v2ray -config "$tmp/v2ray-server.json"
  v2s_pid=$started_pid
  wait_port "$ns_s" "$server_host" "$v2_port" "$v2s_pid" v2ray-server.log
  # $1 label, $2 mux on or off, $3 SOCKS5 port.
  v2_client() {
    local label=$1 mux=$2 socks=$3 name
    name=v2ray-client-$mux
    cat >"$tmp/$name.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": $socks, "protocol": "socks",
                "settings": {"auth": "noauth", "udp": false}}],
  "outbounds": [{
    "protocol": "vless",
    "settings": {"vnext": [{"address": "$server_host", "port": $v2_port,
                            "users": [{"id": "$uuid", "encryption": "none"}]}]},
    "streamSettings": {"network": "ws", "wsSettings": {"path": "/vless"}},
    "mux": {"enabled": $mux, "concurrency": 8}
  }]
}
EOF
    start_in "$ns_c" "$name.log" v2ray -config "$tmp/$name.json"
    wait_port "$ns_c" 127.0.0.1 "$socks" "$started_pid" "$name.log"
    measure+=(--proxy "$label=127.0.0.1:$socks" --client-pid "$label=$started_pid"
              --server-pid "$label=$v2s_pid")
  }
  v2_client "v2ray vless/ws" false 1081
  v2_client "v2ray vless/ws+mux" true 1082
fi

# ---- the run ----

[ "$quick" = 1 ] && measure+=(--quick)
load=$(cut -d' ' -f1-3 /proc/loadavg)
# In the background: a signal ends `wait` at once, not only after the run.
ip netns exec "$ns_c" "$bench" measure "${measure[@]}" "${extra[@]}" >"$tmp/table.txt" &
measure_pid=$!
pids+=("$measure_pid")
status=0
wait "$measure_pid" || status=$?
cat "$tmp/table.txt"
[ "$status" = 0 ] || { echo "wan.sh: wan_bench failed with status $status" >&2; exit 1; }

if [ -n "$record" ]; then
  {
    echo
    echo "## WAN (bench/wan, $delay ms each way, $loss % loss each way, $(date -u '+%Y-%m-%d %H:%M UTC'))"
    echo
    commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
    echo "Taken on $(nproc) cores ($(uname -m), Linux $(uname -r)) at commit $commit with \`bench/wan/wan.sh$command_line\`;"
    echo "load average before the run: $load (other work on the machine makes the figures noisy)."
    echo
    echo "A client host and a server host in network namespaces, joined by veths on bridges"
    echo "with taps, vde_switch and wirefilter ($delay ms delay and $loss % loss each way;"
    echo "the kernel has no netem). wirefilter forwards every frame in user space, which caps"
    echo "the link itself: the row \"direct\" (wan_bench straight to the targets across the link)"
    echo "is that ceiling; under load the link drops packets of its own (vde's queues overflow"
    echo "when wirefilter falls behind), so even 0 % loss sees retransmissions at full speed."
    echo "TCP in both namespaces: $congestion, send buffers up to 32 MiB. The targets run on the"
    echo "server host, the proxies' client ends and the load generator on the client host; all"
    echo "proxies share the machine's cores."
    echo
    echo "- burrow: \`burrow server\` and \`burrow client\` over ws and wss (self-signed certificate,"
    echo "  client with --skip-tls-verify)${client_args:+, clients with ${client_args[*]}}; \"burrow\" with"
    echo "  the wire extension where both ends have it, \"burrow legacy\" with --legacy-wire (the plain"
    echo "  wire), \"burrow no early open\" with the extension and --early-open=false;"
    echo "  \"burrow connN\" rows: clients with --conn N (N tunnels to the one server, each"
    echo "  local connection on the tunnel with the fewest)."
    [ -n "$legacy_note" ] && echo "  $legacy_note"
    echo "- ssh -D: $(ssh -V 2>&1 | cut -d, -f1), cipher aes128-gcm@openssh.com, no compression."
    echo "- v2ray: $(v2ray -version 2>/dev/null | head -n 1 | cut -d' ' -f1-2), VLESS over WebSocket, without"
    echo "  and with mux (concurrency 8)."
    echo
    echo "Columns: single-stream download and upload (upload as counted by the target);"
    echo "aggregate download of 16 concurrent streams; connections (connect, SOCKS5 handshake,"
    echo "64 bytes out, 50 at a time) per second and the time to the first byte of their echo,"
    echo "p50 and p99, and the p50 in round trips of the path; 64-byte round trips on one"
    echo "established stream; peak RSS of the client and server process trees during the"
    echo "16 streams; their CPU seconds during the row and per GiB of the bulk figures."
    echo "The v2ray rows share one server process, so its CPU and RSS cover both."
    echo
    cat "$tmp/table.txt"
  } >>"$record"
  echo "wan.sh: appended to $record" >&2
fi
