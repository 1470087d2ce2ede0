#!/usr/bin/env bash
# The main job on one machine: installs what is missing, builds porthop and the devstack, starts
# the devstack on loopback and runs the agent against it as a user would, then stops everything
# it started.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Lets ccache share results between checkouts at different paths (CI builds a fresh clone).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
build=${PORTHOP_DEMO_BUILD_DIR:-build/release}
echo "==> building porthop and the devstack in $build"
# Clang, as the test build: GCC 12 miscompiles coroutine temporaries (see CMakeLists.txt).
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=Release -DPORTHOP_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target porthop porthop-devstack

work=$(mktemp -d /tmp/porthop-demo.XXXXXX)
devstack_pid=""
site_pid=""
publish_pid=""
cleanup() {
  # (a killed child's status is not a failure of the demo)
  if [ -n "$publish_pid" ]; then kill "$publish_pid" 2>/dev/null || true; wait "$publish_pid" 2>/dev/null || true; fi
  if [ -n "$site_pid" ]; then kill "$site_pid" 2>/dev/null || true; wait "$site_pid" 2>/dev/null || true; fi
  if [ -n "$devstack_pid" ]; then
    kill "$devstack_pid" 2>/dev/null || true
    wait "$devstack_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "==> starting the devstack (console, geolocation, download area) on loopback"
mkfifo "$work/ready"
"$build/devstack/porthop-devstack" --scenario devstack/scenarios/demo.yaml \
  --state-dir "$work/state" >"$work/ready" 2>"$work/devstack.log" &
devstack_pid=$!
while IFS= read -r line; do
  [ "$line" = "READY" ] && break
  case "$line" in
    DEVSTACK_TUNNEL_HTTP_PORT=*) vhost_port=${line#*=} ;;
    DEVSTACK_*) ;;
    *=*) export "${line?}"; echo "    $line" ;;
  esac
done <"$work/ready"
[ -n "${PORTHOP_CONSOLE_URL:-}" ] || { echo "devstack did not start:"; cat "$work/devstack.log"; exit 1; }

export HOME="$work/home"
mkdir -p "$HOME"
porthop="$build/src/porthop"
read -r email token < <(/usr/bin/python3 -c '
import yaml
account = yaml.safe_load(open("devstack/scenarios/demo.yaml"))["accounts"][0]
print(account["email"], account["token"])')

run() {
  echo
  echo "\$ porthop $*"
  "$porthop" "$@"
}
run version
run login --email "$email" --token "$token" --agent-name dev
run info
run plan
run get zone
run set zone us-east
run zone
echo
echo "==> settings file $HOME/.porthop/.porthop.yaml ($(stat -c %a "$HOME/.porthop/.porthop.yaml")):"
cat "$HOME/.porthop/.porthop.yaml"

# The agent run: porthop logs in to the local tunnel server and publishes its own control API
# (a local TLS service) on the agent's remote port; the console side reaches it through the tunnel.
read -r api_port api_token < <(/usr/bin/python3 -c '
import yaml
agent = yaml.safe_load(open("devstack/scenarios/demo.yaml"))["accounts"][0]["agents"]["dev"]
print(agent["server"]["remotePorts"]["agent"], agent["agentApi"]["accessToken"])')
export PORTHOP_BASE_DOMAIN=1
# The local web site the agent publishes: a page served on 127.0.0.1:18080.
mkdir -p "$work/site"
cat >"$work/site/index.html" <<'HTML'
<!doctype html><title>porthop demo</title><h1>Hello from a local web site</h1>
HTML
/usr/bin/python3 -m http.server 18080 --bind 127.0.0.1 --directory "$work/site" \
  >"$work/site.log" 2>&1 &
site_pid=$!
echo
echo "\$ porthop start &"
"$porthop" start >"$work/start.log" 2>&1 &
start_pid=$!
api="https://127.0.0.1:$api_port"
for _ in $(seq 1 300); do
  curl -sk -o /dev/null "$api/api/cert" && break
  kill -0 "$start_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$work/start.log"
echo
echo "==> the control API of the agent, reached through the tunnel on 127.0.0.1:$api_port"
echo "\$ curl -k $api/api/reload   # no access token"
curl -sk -w ' [HTTP %{http_code}]\n' "$api/api/reload"
echo "\$ curl -k '$api/api/reload?access_token=...'"
curl -sk -w ' [HTTP %{http_code}]\n' "$api/api/reload?access_token=$api_token"
echo "\$ curl -k '$api/api/cert?access_token=...'"
curl -sk -w ' [HTTP %{http_code}]\n' "$api/api/cert?access_token=$api_token"
web="http://web.demo.test:$vhost_port"
echo
echo "==> the web endpoint \"web\": the local page, reached through the tunnel server's HTTP port"
for _ in $(seq 1 100); do
  curl -sf -o /dev/null --resolve "web.demo.test:$vhost_port:127.0.0.1" "$web/" && break
  sleep 0.1
done
echo "\$ curl -i $web/"
curl -si --resolve "web.demo.test:$vhost_port:127.0.0.1" "$web/" | tr -d '\r'
echo
echo "==> the request as it reached the local web site"
tail -n 1 "$work/site.log"
echo
echo "==> the index page \"home\" lists the agent's endpoints"
echo "\$ curl http://home.demo.test:$vhost_port/ | grep -o 'https://[a-z.]*'"
curl -s --resolve "home.demo.test:$vhost_port:127.0.0.1" "http://home.demo.test:$vhost_port/" |
  grep -o 'https://[a-z.]*' | sort -u
# (a background job of a script ignores SIGINT; SIGTERM ends the agent at once)
kill -TERM "$start_pid" 2>/dev/null || true
wait "$start_pid" 2>/dev/null || true

echo
echo "==> publish: the same local site on a free host name in one command (no console endpoint)"
echo "\$ porthop publish http://127.0.0.1:18080 --header=X-Demo=publish &"
"$porthop" publish http://127.0.0.1:18080 --header=X-Demo=publish \
  >"$work/publish.out" 2>"$work/publish.log" &
publish_pid=$!
free_host=""
for _ in $(seq 1 300); do
  free_host=$(sed -n 's|^Remote URL / HTTP *http://\([^ ]*\).*|\1|p' "$work/publish.out")
  if [ -n "$free_host" ] && curl -sf -o /dev/null --resolve "$free_host:$vhost_port:127.0.0.1" \
      "http://$free_host:$vhost_port/"; then
    break
  fi
  kill -0 "$publish_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$work/publish.out" "$work/publish.log"
if [ -n "$free_host" ]; then
  echo "\$ curl -i http://$free_host:$vhost_port/"
  curl -si --resolve "$free_host:$vhost_port:127.0.0.1" "http://$free_host:$vhost_port/" | tr -d '\r'
  echo "==> the request as it reached the local web site"
  tail -n 1 "$work/site.log"
fi
kill -TERM "$publish_pid" 2>/dev/null || true
wait "$publish_pid" 2>/dev/null || true
publish_pid=""
echo
echo "==> done; stopping the devstack"
