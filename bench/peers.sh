#!/usr/bin/env bash
# Runs the end-to-end tunnel benchmark against burrow and the proxies a user
# would pick instead, all on loopback:
#   - OpenSSH: ssh -D to a throwaway sshd (cipher aes128-gcm@openssh.com)
#   - v2ray: VLESS over WebSocket, without and with mux
#   - direct loopback, the limit
# and writes the table to bench/RESULTS.md (full runs only).
#
# Usage: bench/peers.sh [--quick] [--no-burrow] [--build DIR] [--results FILE]
#                       [--no-results] [-- more tunnel_bench options]
# BUILD (or --build) names the build directory, default <repo>/build; the
# benchmark and burrow are built there when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
command_line=
[ $# -gt 0 ] && command_line=$(printf ' %q' "$@")
build=${BUILD:-"$root/build"}
quick=0
burrow=1
results="$root/bench/RESULTS.md"
write_results=1
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --no-burrow) burrow=0 ;;
    --build) build=$2; shift ;;
    --results) results=$2; shift ;;
    --no-results) write_results=0 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "peers.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
# A quick table is not worth recording over a full one unless asked.
if [ "$quick" = 1 ] && [ "$results" = "$root/bench/RESULTS.md" ]; then
  write_results=0
fi

# ---- packages ----

need=()
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v ssh >/dev/null 2>&1 || need+=(openssh-client)
command -v ssh-keygen >/dev/null 2>&1 || need+=(openssh-client)
command -v v2ray >/dev/null 2>&1 || need+=(v2ray)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "peers.sh: missing packages: ${need[*]}; install them as root" >&2
    exit 1
  fi
  echo "peers.sh: installing ${need[*]}" >&2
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

bench="$build/bench/tunnel_bench"
burrow_bin="$build/src/burrow"
if [ ! -x "$bench" ] || { [ "$burrow" = 1 ] && [ ! -x "$burrow_bin" ]; }; then
  echo "peers.sh: building tunnel_bench and burrow in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  jobs=$(nproc)
  [ "$jobs" -gt 4 ] && jobs=4
  ninja -C "$build" -j"$jobs" tunnel_bench burrow >&2
fi

# ---- processes, all ended on the way out by their pids ----

tmp=$(mktemp -d /tmp/burrow-peers.XXXXXX)
pids=()
made_privsep=0
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ "$made_privsep" = 1 ]; then rmdir /run/sshd 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until 127.0.0.1:$1 accepts, while process $2 lives; $3 is its log.
wait_port() {
  local port=$1 pid=$2 log=$3
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "peers.sh: process $pid ended before port $port accepted:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "peers.sh: port $port did not accept in 15 s" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# ---- OpenSSH: a loopback sshd of our own, with throwaway keys ----

user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/user_key"
cp "$tmp/user_key.pub" "$tmp/authorized_keys"
chmod 600 "$tmp/authorized_keys"
sshd_port=$(free_port)
cat >"$tmp/sshd_config" <<EOF
Port $sshd_port
ListenAddress 127.0.0.1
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
/usr/sbin/sshd -f "$tmp/sshd_config" -D -e 2>"$tmp/sshd.log" &
sshd_pid=$!
pids+=("$sshd_pid")
wait_port "$sshd_port" "$sshd_pid" "$tmp/sshd.log"

ssh_socks=$(free_port)
ssh -F /dev/null -N -D "127.0.0.1:$ssh_socks" -c aes128-gcm@openssh.com \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile="$tmp/known_hosts" \
  -o IdentitiesOnly=yes -i "$tmp/user_key" -o BatchMode=yes \
  -o ExitOnForwardFailure=yes -o Compression=no -o LogLevel=ERROR \
  -p "$sshd_port" "$user@127.0.0.1" 2>"$tmp/ssh.log" &
ssh_pid=$!
pids+=("$ssh_pid")
wait_port "$ssh_socks" "$ssh_pid" "$tmp/ssh.log"

# ---- v2ray: one VLESS-over-WebSocket server, two clients (plain, mux) ----

uuid=$(cat /proc/sys/kernel/random/uuid)
v2_port=$(free_port)
cat >"$tmp/v2ray-server.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{
    "listen": "127.0.0.1", "port": $v2_port, "protocol": "vless",
    "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
    "streamSettings": {"network": "ws", "wsSettings": {"path": "/vless"}}
  }],
  "outbounds": [{"protocol": "freedom"}]
}
EOF
v2ray -config "$tmp/v2ray-server.json" >"$tmp/v2ray-server.log" 2>&1 &
v2s_pid=$!
pids+=("$v2s_pid")
wait_port "$v2_port" "$v2s_pid" "$tmp/v2ray-server.log"

# $1 name, $2 mux on or off; sets v2c_pid, v2c_socks and v2c_http.
start_v2ray_client() {
  local name=$1 mux=$2
  v2c_socks=$(free_port)
  v2c_http=$(free_port)
  cat >"$tmp/$name.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"listen": "127.0.0.1", "port": $v2c_socks, "protocol": "socks",
     "settings": {"auth": "noauth", "udp": false}},
    {"listen": "127.0.0.1", "port": $v2c_http, "protocol": "http", "settings": {}}
  ],
  "outbounds": [{
    "protocol": "vless",
    "settings": {"vnext": [{"address": "127.0.0.1", "port": $v2_port,
                            "users": [{"id": "$uuid", "encryption": "none"}]}]},
    "streamSettings": {"network": "ws", "wsSettings": {"path": "/vless"}},
    "mux": {"enabled": $mux, "concurrency": 8}
  }]
}
EOF
  v2ray -config "$tmp/$name.json" >"$tmp/$name.log" 2>&1 &
  v2c_pid=$!
  pids+=("$v2c_pid")
  wait_port "$v2c_socks" "$v2c_pid" "$tmp/$name.log"
  wait_port "$v2c_http" "$v2c_pid" "$tmp/$name.log"
}

start_v2ray_client v2ray-client false
v2_socks=$v2c_socks v2_http=$v2c_http v2c_plain_pid=$v2c_pid
start_v2ray_client v2ray-client-mux true
v2m_socks=$v2c_socks v2m_http=$v2c_http v2c_mux_pid=$v2c_pid

# ---- the run ----

ssh_label="ssh -D/aes128-gcm"
v2_label="v2ray vless/ws"
v2m_label="v2ray vless/ws+mux"
args=(
  --proxy "$ssh_label=127.0.0.1:$ssh_socks"
  --client-pid "$ssh_label=$ssh_pid" --server-pid "$ssh_label=$sshd_pid"
  --proxy "$v2_label=127.0.0.1:$v2_socks" --http-proxy "$v2_label=127.0.0.1:$v2_http"
  --client-pid "$v2_label=$v2c_plain_pid" --server-pid "$v2_label=$v2s_pid"
  --proxy "$v2m_label=127.0.0.1:$v2m_socks" --http-proxy "$v2m_label=127.0.0.1:$v2m_http"
  --client-pid "$v2m_label=$v2c_mux_pid" --server-pid "$v2m_label=$v2s_pid"
  --direct
)
# A full table is the median of three rounds, the proxies taking turns, so
# that one busy spell of the machine does not decide a ratio.
rounds=3
if [ "$quick" = 1 ]; then args+=(--quick); rounds=1; fi
args+=(--rounds "$rounds")
if [ "$burrow" = 1 ]; then args+=(--burrow "$burrow_bin"); else args+=(--no-burrow); fi

load=$(cut -d' ' -f1-3 /proc/loadavg)
"$bench" "${args[@]}" "${extra[@]}" | tee "$tmp/table.txt"

# Everything from this line on in the results file is kept as it is: the
# notes on the targets and on what each change bought.
notes_marker='<!-- Kept by bench/peers.sh: everything below this line. -->'
if [ "$write_results" = 1 ]; then
  notes=
  if [ -f "$results" ] && grep -qxF "$notes_marker" "$results"; then
    notes=$(awk -v m="$notes_marker" 'kept || $0 == m { kept = 1; print }' "$results")
  fi
  {
    echo "# End-to-end tunnel benchmark results"
    echo
    echo "Taken $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores ($(uname -m), Linux $(uname -r))"
    echo "with \`bench/peers.sh$command_line\`."
    echo
    echo "Every process runs on this one machine and talks over loopback; the"
    echo "benchmark's own targets and client share the cores with the proxies."
    echo "Load average before the run: $load (other work on the machine makes the figures noisy)."
    echo
    if [ "$burrow" = 1 ]; then
      echo "- burrow: \`burrow server\` and \`burrow client\` (SOCKS5 and plain HTTP proxy ports), over ws and over wss"
      echo "  (self-signed certificate, client with --skip-tls-verify), started fresh for each row;"
      echo "  \"burrow\" speaks the wire extension (the default between two burrows), \"burrow legacy\""
      echo "  runs both ends with --legacy-wire (the plain protocol); \"burrow connN\" rows run the"
      echo "  client with --conn N (N tunnels to the one server, each local connection on the one"
      echo "  carrying the fewest)."
    else
      echo "- burrow: not measured in this run (--no-burrow)."
    fi
    echo "- ssh -D: $(ssh -V 2>&1 | cut -d, -f1), \`ssh -N -D\` to a loopback sshd, cipher aes128-gcm@openssh.com, no compression."
    echo "- v2ray: $(v2ray -version 2>/dev/null | head -n 1 | cut -d' ' -f1-2), VLESS over WebSocket on loopback, freedom outbound;"
    echo "  a second client with mux (concurrency 8). Each client also has an HTTP inbound for the HTTP figure."
    echo "- direct: the benchmark's client straight to its targets, the limit of the instrument itself."
    echo
    echo "Columns: single-stream download and upload; aggregate download of 64 concurrent streams;"
    echo "connection set-up (connect, SOCKS5 handshake, one 64-byte echo, close; 50 at a time) as a"
    echo "rate and p50/p99 latency; 64-byte round trips on one established stream; plain HTTP proxy"
    echo "requests per second (one connection per request, 100-byte body; \"-\" where the proxy has"
    echo "no HTTP port); peak RSS of the client and server process trees during the 64-stream"
    echo "figure; their CPU seconds (user + system) during the whole row; and their CPU seconds"
    echo "together per GiB moved by the bulk figures (down, up and 64 streams)."
    if [ "$rounds" -gt 1 ]; then
      echo "Every row was measured $rounds times, all rows in turn; each cell is the median."
    fi
    echo
    cat "$tmp/table.txt"
    if [ -n "$notes" ]; then
      echo
      printf '%s\n' "$notes"
    fi
  } >"$results.new"
  mv "$results.new" "$results"
  echo "peers.sh: wrote $results" >&2
fi
