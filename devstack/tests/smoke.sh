#!/usr/bin/env bash
# Starts porthop-devstack with a scenario in a temporary directory, waits for READY, calls the
# console over HTTPS with curl, checks the failure answers and the files, then stops it.
set -euo pipefail
devstack=$1 header_tool=$2 scenario=$3

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "smoke: $*" >&2; echo "--- devstack stderr:" >&2; cat "$work/err" >&2 || true; exit 1; }

"$devstack" --scenario "$scenario" --state-dir "$work/state" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 300); do  # 30 s at most
  grep -qx READY "$work/out" && break
  kill -0 "$pid" 2>/dev/null || fail "devstack exited before READY"
  sleep 0.1
done
grep -qx READY "$work/out" || fail "no READY within 30 s"

value() { grep "^$1=" "$work/out" | cut -d= -f2-; }
url=$(value PORTHOP_CONSOLE_URL)
ca=$(value SSL_CERT_FILE)
admin=$(value DEVSTACK_ADMIN_URL)
admin_token=$(value DEVSTACK_ADMIN_TOKEN)
[ "$(sed -n 9p "$work/out")" = READY ] || fail "READY is not the 9th line"
cmp -s "$work/out" "$work/state/env" || fail "env file differs from the printed lines"
[ "$(stat -c %a "$work/state/env")" = 600 ] || fail "env file is not 0600"
[ "$(stat -c %a "$work/state/server-key.pem")" = 600 ] || fail "server key is not 0600"

curl_() { curl -sS --max-time 10 --cacert "$ca" "$@"; }
status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert "$ca" "$@"; }

header=$("$header_tool")
zones=$(curl_ -H "agent-auth: $header" "$url/api/agentaccess/zone")
echo "$zones" | grep -q '"name":"in-blr"' || fail "zones: $zones"
[ "$(status "$url/api/agentaccess/zone")" = 401 ] || fail "no header is not 401"
stale=$("$header_tool" --offset -3600)
[ "$(status -H "agent-auth: $stale" "$url/api/agentaccess/zone")" = 401 ] || fail "stale header accepted"

login=$(DEVSTACK_TEST_TOKEN=tok-123 "$header_tool" --email user@example.com --agent dev)
plan=$(curl_ -H "agent-auth: $login" "$url/api/agentaccess/plan")
echo "$plan" | grep -q '"dataBalance":10737418240' || fail "plan: $plan"
wrong=$(DEVSTACK_TEST_TOKEN=nope "$header_tool" --email user@example.com --agent dev)
[ "$(status -H "agent-auth: $wrong" "$url/api/agentaccess/plan")" = 401 ] || fail "wrong token accepted"
balance=$(curl_ -H "agent-auth: $login" -H 'Content-Type: application/json' \
  -d '{"totalTrafficIn":1000,"totalTrafficOut":24}' "$url/api/agentaccess/statistics")
echo "$balance" | grep -q '"dataBalance":10737417216' || fail "statistics: $balance"
stats=$(curl_ -H "Authorization: Bearer $admin_token" "$admin/statistics")
echo "$stats" | grep -q '"totalTrafficIn":1000' || fail "admin statistics: $stats"
[ "$(status "$admin/statistics")" = 401 ] || fail "admin without token is not 401"
curl_ "$(value PORTHOP_DOWNLOAD_URL)/version.txt" | grep -q '^version: 0.1.0$' || fail "version.txt"
curl_ "$(value PORTHOP_GEOLOCATION_URL)" | grep -q '"city":"Bengaluru"' || fail "geo"

# The tunnel server: the console hands out its live port; its HTTP port routes by host name.
tunnel_port=$(value DEVSTACK_TUNNEL_ADDR); tunnel_port=${tunnel_port##*:}
http_port=$(value DEVSTACK_TUNNEL_HTTP_PORT)
server=$(curl_ -H "agent-auth: $header" "$url/api/agentaccess/server?zone=in-blr")
echo "$server" | grep -q "\"port\":$tunnel_port" || fail "server port: $server"
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Host: nobody.test' \
  "http://127.0.0.1:$http_port/")" = 404 ] || fail "unknown host is not 404"
sessions=$(curl_ -H "Authorization: Bearer $admin_token" "$admin/tunnel/sessions")
[ "$sessions" = "[]" ] || fail "tunnel sessions: $sessions"

grep -q "GET /api/agentaccess/zone 200" "$work/err" || fail "request log missing"
if grep -q -e tok-123 -e demo-tunnel-token -e "$header" -e "$admin_token" "$work/err"; then
  fail "a secret reached the log"
fi

# Bad start-ups: one line on stderr, exit 1 (bounded by timeout should one start anyway).
expect_fail() {
  local what=$1; shift
  local code=0
  timeout 30 "$devstack" "$@" >/dev/null 2>"$work/err2" || code=$?
  [ "$code" = 1 ] || fail "$what: exit status $code"
  [ "$(wc -l <"$work/err2")" = 1 ] || fail "$what: not one line: $(cat "$work/err2")"
}
expect_fail "busy port" --scenario "$scenario" --state-dir "$work/state2" --console-port "${url##*:}"
grep -q "Address already in use" "$work/err2" || fail "busy port: $(cat "$work/err2")"
printf 'accounts: [\n' >"$work/bad.yaml"
expect_fail "bad scenario" --scenario "$work/bad.yaml" --state-dir "$work/state2"
touch "$work/file"
expect_fail "unusable state dir" --scenario "$scenario" --state-dir "$work/file"

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=""
[ "$code" = 0 ] || fail "exit status $code after SIGTERM"
echo "smoke: ok"
