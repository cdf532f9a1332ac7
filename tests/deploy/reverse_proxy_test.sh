#!/usr/bin/env bash
# The reverse proxy recipes, tested: renders packaging/examples/ for nginx
# or HAProxy into a temporary directory (ports chosen here, a self-signed
# certificate, the tunnel timeout shortened), starts the proxy, a burrow
# server behind it and a client through it on loopback, and carries SOCKS5,
# HTTP proxy and CONNECT requests, reads the status page below the prefix,
# and lets the tunnel idle past the proxy's timeout.
#   reverse_proxy_test.sh nginx|haproxy <burrow binary> <examples dir>
# Every process is started here and ended by its pid.
set -euo pipefail
kind=$1
burrow=$2
examples=$3
# Process start-up and one request on a loaded machine.
wait_seconds=20
# The proxy's tunnel timeout in the test: above the client's 15 s heartbeat,
# with room for a loaded machine, so that the heartbeat alone has to keep the
# idle tunnel open.
proxy_timeout=20
idle_seconds=$((proxy_timeout + 2))

for tool in "$kind" openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap.sh" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# No proxy of the machine's between the test and its loopback peers.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

fail() {
  echo "FAIL ($kind): $*" >&2
  for f in "$work"/*.log; do [ -s "$f" ] && { echo "--- $(basename "$f")"; tail -40 "$f"; } >&2; done
  exit 1
}

# shellcheck source=SCRIPTDIR/ports.sh
source "$(dirname "$0")/ports.sh"
# Replaces text that must occur in the example, so the test notices when the
# example changes under it.
render() {
  local file=$1 from=$2 to=$3
  grep -qF -- "$from" "$file" || fail "$(basename "$file") no longer holds: $from"
  FROM=$from TO=$to perl -0pi -e 's/\Q$ENV{FROM}\E/$ENV{TO}/g' "$file"
}

# Port variables are set in this shell, not in $(...) subshells, so that
# their locks stay held.
free_port >"$work/p"; proxy_port=$(<"$work/p")
free_port >"$work/p"; server_port=$(<"$work/p")
free_port >"$work/p"; socks_port=$(<"$work/p")
free_port >"$work/p"; http_port=$(<"$work/p")

# The proxy's certificate, for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1 || fail "openssl"

case "$kind" in
  nginx)
    conf=$work/burrow.conf
    cp "$examples/nginx-burrow.conf" "$conf"
    render "$conf" "listen 443 ssl;" "listen 127.0.0.1:$proxy_port ssl;"
    render "$conf" "/etc/ssl/certs/tunnel.example.org.pem" "$work/cert.pem"
    render "$conf" "/etc/ssl/private/tunnel.example.org.key" "$work/key.pem"
    render "$conf" "proxy_pass http://127.0.0.1:1088;" "proxy_pass http://127.0.0.1:$server_port;"
    render "$conf" "proxy_read_timeout 1h;" "proxy_read_timeout ${proxy_timeout}s;"
    render "$conf" "proxy_send_timeout 1h;" "proxy_send_timeout ${proxy_timeout}s;"
    # The main file around it: one process in the foreground, everything it
    # writes in the temporary directory.
    cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/proxy.log info;
events { worker_connections 64; }
http {
    access_log $work/access.log;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    include $conf;
}
CONF
    proxy_cmd=(nginx -p "$work" -e "$work/proxy.log" -c "$work/nginx.conf")
    ;;
  haproxy)
    cat "$work/cert.pem" "$work/key.pem" >"$work/combined.pem"
    conf=$work/haproxy.cfg
    cp "$examples/haproxy-burrow.cfg" "$conf"
    render "$conf" "bind *:443 ssl crt /etc/haproxy/certs/tunnel.example.org.pem" \
      "bind 127.0.0.1:$proxy_port ssl crt $work/combined.pem"
    render "$conf" "server burrow 127.0.0.1:1088" "server burrow 127.0.0.1:$server_port"
    render "$conf" "timeout tunnel 1h" "timeout tunnel ${proxy_timeout}s"
    proxy_cmd=(haproxy -db -f "$conf")
    ;;
  *) fail "unknown proxy $kind" ;;
esac

"$burrow" server --addr "127.0.0.1:$server_port" --ws_base_path /tunnel/ --status \
  >"$work/server.log" 2>&1 &
pids+=($!)
"${proxy_cmd[@]}" >>"$work/proxy.log" 2>&1 &
pids+=($!)
proxy_pid=$!
await_port "$server_port"
await_port "$proxy_port"

# The client trusts the proxy's certificate where it can name a CA.
origin=https://127.0.0.1:$proxy_port
tls=(--skip-tls-verify)
if "$burrow" help client 2>&1 | grep -q -- '-tls-ca '; then tls=(--tls-ca "$work/cert.pem"); fi
"$burrow" client --remote "wss://127.0.0.1:$proxy_port/tunnel/" "${tls[@]}" \
  --addr "127.0.0.1:$socks_port" --http --http-addr "127.0.0.1:$http_port" \
  >"$work/client.log" 2>&1 &
pids+=($!)
client_pid=$!
await_port "$socks_port"
await_port "$http_port"

# Targets: the burrow server's own status document, reached from the server
# side of the tunnel.
target=http://127.0.0.1:$server_port/api/status/
fetch() {
  local what=$1
  shift
  curl -sS --max-time "$wait_seconds" -o "$work/answer" -w '%{http_code}' "$@" >"$work/code" \
    2>"$work/curl.log" || fail "$what: curl: $(cat "$work/curl.log")"
  [ "$(cat "$work/code")" = 200 ] || fail "$what: status $(cat "$work/code")"
}
expect_body() {
  grep -qF -- "$2" "$work/answer" || fail "$1: the answer lacks $2: $(head -c 300 "$work/answer")"
}
through_tunnel() {
  fetch "SOCKS5" --socks5-hostname "127.0.0.1:$socks_port" "$target"
  expect_body "SOCKS5" '"clients":1'
  fetch "HTTP proxy" --proxy "http://127.0.0.1:$http_port" "$target"
  expect_body "HTTP proxy" '"clients":1'
  fetch "CONNECT" --proxytunnel --proxy "http://127.0.0.1:$socks_port" "$target"
  expect_body "CONNECT" '"clients":1'
}
through_tunnel

# The status page below the prefix, its relative references, its document.
fetch "status page" "$origin/tunnel/status/" --cacert "$work/cert.pem"
expect_body "status page" '<title>burrow status</title>'
fetch "status script" "$origin/tunnel/status/static/js/main.js" --cacert "$work/cert.pem"
fetch "status document" "$origin/tunnel/api/status/" --cacert "$work/cert.pem"
expect_body "status document" '"server_base_url":"/tunnel/"'
grep -qF "endpoint=\"$origin/tunnel/status/\"" "$work/client.log" ||
  fail "the client does not name the page's address $origin/tunnel/status/"

# Idle past the proxy's timeout: the heartbeat keeps the same tunnel open.
sleep "$idle_seconds"
kill -0 "$client_pid" 2>/dev/null || fail "the client ended while the tunnel was idle"
kill -0 "$proxy_pid" 2>/dev/null || fail "$kind ended"
through_tunnel
echo "ok: $kind"
