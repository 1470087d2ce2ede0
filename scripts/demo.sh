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
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTHOP_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target porthop porthop-devstack

work=$(mktemp -d /tmp/porthop-demo.XXXXXX)
devstack_pid=""
cleanup() {
  [ -n "$devstack_pid" ] && kill "$devstack_pid" 2>/dev/null && wait "$devstack_pid" 2>/dev/null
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
echo
echo "==> done; stopping the devstack"
