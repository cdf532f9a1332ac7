#!/usr/bin/env bash
# Builds the Debian package from a release build, installs it with dpkg,
# checks the installed units and manual page, carries one request through a
# tunnel made of the installed program alone (server and client on
# loopback), and purges the package again.
#   packaging/test_package.sh [build dir]
# Needs root (dpkg -i). Two runs on one machine take turns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bin=/usr/bin/burrow
units=(/usr/lib/systemd/system/burrow-server.service /usr/lib/systemd/system/burrow-client@.service)
# Highest exposure systemd-analyze security may report, in its tenths (1.2 -> 12).
max_exposure=20
# Process start-up on a loaded machine.
wait_seconds=20

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root for dpkg -i" >&2
  exit 1
fi

exec 9>/tmp/burrow-package-test.lock
flock 9

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' burrow 2>/dev/null | grep -q 'install ok installed'; then
    dpkg --purge burrow >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package test: $*" >&2
  for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  exit 1
}

echo "== package: cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || fail "cpack failed"
deb=$(ls "$work"/pkg/burrow_*.deb)
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed"

echo "== package: installed files"
"$bin" version >"$work/version.out" 2>&1 || fail "burrow version failed"
grep -q '^version: ' "$work/version.out" || fail "unexpected version output: $(cat "$work/version.out")"
zcat /usr/share/man/man1/burrow.1.gz | grep -q '^\.TH BURROW 1' || fail "no manual page"
zcat /usr/share/man/man1/burrow.1.gz | grep -q 'ws_base_path' || fail "manual page lacks the options"
# The instance name of the template stands for any configuration.
systemd-analyze verify --man=no "${units[@]}" >"$work/verify.log" 2>&1 || fail "systemd-analyze verify"
for unit in "${units[@]}"; do
  systemd-analyze security --offline=yes --threshold="$max_exposure" "$unit" >"$work/security.log" 2>&1 ||
    fail "$(basename "$unit"): exposure above $max_exposure: $(tail -1 "$work/security.log")"
  tail -1 "$work/security.log"
done

echo "== package: a tunnel of the installed program, configured by the example files"
# shellcheck source=SCRIPTDIR/../tests/deploy/ports.sh
source "$root/tests/deploy/ports.sh"
free_port >"$work/p"; server_port=$(<"$work/p")
free_port >"$work/p"; socks_port=$(<"$work/p")
free_port >"$work/p"; http_port=$(<"$work/p")
# The installed example environment files, as the units read them (a value
# is split at blanks), with the test's ports and a plain ws:// path.
examples=/usr/share/doc/burrow/examples
env_value() { sed -n "s/^$1=//p" "$examples/$2"; }
server_opts=$(env_value BURROW_SERVER_OPTS server.env)
server_opts=${server_opts//127.0.0.1:1088/127.0.0.1:$server_port}
client_opts=$(env_value BURROW_CLIENT_OPTS client.env)
client_opts=${client_opts//wss:\/\/tunnel.example.org/ws://127.0.0.1:$server_port}
client_opts=${client_opts//127.0.0.1:1080/127.0.0.1:$socks_port}
client_opts=${client_opts//127.0.0.1:1086/127.0.0.1:$http_port}
set -f
# shellcheck disable=SC2086
BURROW_AUTH_KEY=$(env_value BURROW_AUTH_KEY server.env) "$bin" server $server_opts \
  >"$work/server.log" 2>&1 &
pids+=($!)
await_port "$server_port"
# shellcheck disable=SC2086
env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
  BURROW_KEY="$(env_value BURROW_KEY client.env)" "$bin" client $client_opts \
  >"$work/client.log" 2>&1 &
pids+=($!)
set +f
await_port "$socks_port"
await_port "$http_port"
# The target is the server's own status document, reached through the tunnel.
curl -sS --max-time "$wait_seconds" --socks5-hostname "127.0.0.1:$socks_port" \
  "http://127.0.0.1:$server_port/api/status/" >"$work/status.json" 2>"$work/curl.log" ||
  fail "request through the tunnel failed: $(cat "$work/curl.log")"
grep -q '"clients":1' "$work/status.json" || fail "unexpected answer: $(cat "$work/status.json")"

# The client may be gone already: the server's SIGTERM closes its tunnel.
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
pids=()
dpkg --purge burrow >/dev/null 2>&1 || fail "dpkg --purge failed"
[ ! -e "$bin" ] || fail "$bin is still there after the purge"
echo "package test: ok"
