#!/bin/bash
# Instructions the agent spends per small request at 50 connections, counted by callgrind: a
# figure that does not move with the neighbours of a shared VM, unlike CPU time. It runs
# gateway_bench.py's porthop path with the agent under valgrind, switches instrumentation on after
# a warm-up, counts one wrk run, and divides. Runs under valgrind are about 30 times slower, so the
# request rate (and with it the batching per wake-up) is lower than in a real run: compare builds
# with this, not with the CPU figures of gateway_bench.py.
#
# usage: bench/gateway_callgrind.sh PORTHOP DEVSTACK [SECONDS]   (needs valgrind, wrk, nginx)
set -euo pipefail
porthop=$(realpath "$1"); devstack=$(realpath "$2"); seconds=${3:-15}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'kill $(cat "$work/bench.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
printf '#!/bin/bash\nexec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=%s/cg.%%p %s "$@"\n' \
  "$work" "$porthop" > "$work/agent.sh"
chmod +x "$work/agent.sh"
printf 'wrk.headers["Host"] = "web.test"\n' > "$work/host.lua"
/usr/bin/python3 "$here/gateway_bench.py" --porthop "$work/agent.sh" --devstack "$devstack" \
  --paths porthop --hold 600 > "$work/hold.json" 2> "$work/hold.err" &
echo $! > "$work/bench.pid"
for _ in $(seq 90); do grep -q ports "$work/hold.json" 2>/dev/null && break; sleep 2; done
grep -q ports "$work/hold.json" || { echo "the porthop path did not come up:" >&2; cat "$work/hold.err" >&2; exit 1; }
read -r port agent < <(python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(d['ports']['porthop'], d['pids']['porthop']['agent'][0])" "$work/hold.json")
url="http://127.0.0.1:$port/small.txt"
callgrind_control -i on "$agent" > /dev/null 2>&1
wrk -t1 -c50 -d5s -s "$work/host.lua" "$url" > /dev/null      # warm-up
callgrind_control -z "$agent" > /dev/null 2>&1
requests=$(wrk -t1 -c50 -d"${seconds}s" -s "$work/host.lua" "$url" | awk '/requests in/ {print $1}')
callgrind_control -d "$agent" > /dev/null 2>&1
for _ in $(seq 20); do [ -s "$work/cg.$agent.1" ] && break; sleep 0.5; done
instructions=$(awk '/^summary:/ {print $2}' "$work/cg.$agent.1")
cp "$work/cg.$agent.1" "${CALLGRIND_OUT:-/tmp/gateway-callgrind.out}"
echo "requests $requests, instructions $instructions, per request $((instructions / requests))" \
  "(profile: ${CALLGRIND_OUT:-/tmp/gateway-callgrind.out}; callgrind_annotate shows it)"
