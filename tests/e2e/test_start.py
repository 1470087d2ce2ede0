"""`porthop start` against the devstack: login metadata, the control API through the tunnel,
reload, traffic reports and the failure paths."""

import http.client
import os
import ssl
import subprocess
import time
import urllib.error
import urllib.request

from harness import (ACCOUNT_EMAIL, PORTHOP, DevstackTestCase, base_scenario, free_port,
                     stop_at_cleanup, wait_until)

TUNNEL_TOKEN = "server-token"
API_TOKEN = "api-token-e2e"




AGENT_PORT = free_port()
END2END_PORT = free_port()


def agent_record(**changes):
    record = {
        "id": "a1", "name": "dev", "enabled": True, "email": ACCOUNT_EMAIL, "endpoints": {},
        "agentApi": {"localAddress": "127.0.0.1:0", "accessToken": API_TOKEN},
        # The tunnel server's address is the worker joined to the base domain: "127.0.0" + "."
        # + "1" names the loopback address without any name lookup.
        "server": {"name": "blr-1", "namespace": "e2e", "worker": "127.0.0", "port": 7000,
                   "token": TUNNEL_TOKEN,
                   "remotePorts": {"agent": AGENT_PORT, "end2end": END2END_PORT}},
    }
    record.update(changes)
    return record


def scenario():
    s = base_scenario()
    s["accounts"][0]["agents"]["dev"] = agent_record()
    s["tunnel"] = {"token": TUNNEL_TOKEN}
    return s




def api_call(port, path, method="GET", token=API_TOKEN):
    """A call of the agent's control API through the tunnel; (status, body)."""
    url = "https://127.0.0.1:%d%s" % (port, path)
    if token is not None:
        url += "?access_token=" + token
    insecure = ssl.create_default_context()
    insecure.check_hostname = False
    insecure.verify_mode = ssl.CERT_NONE
    req = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(req, context=insecure, timeout=30) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class StartTestCase(DevstackTestCase):
    scenario = scenario()

    def env(self, **extra):
        env = {"PORTHOP_BASE_DOMAIN": "1", "PORTHOP_TEST_REPORT_INTERVAL": "1s",
               "PORTHOP_TEST_REPORT_QUIET": "0s"}
        env.update(extra)
        return env

    def set_agent(self, record):
        self.devstack.admin("PUT", "/agents/%s/dev" % ACCOUNT_EMAIL, record)

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: self.set_agent(agent_record()))
        self.addCleanup(lambda: self.devstack.admin(
            "PUT", "/balance/" + ACCOUNT_EMAIL, base_scenario()["accounts"][0]["balance"]))

    def start(self):
        """`porthop start` in the background; stopped at the end of the test."""
        env = dict(os.environ)
        env.update(self.devstack.client_env())
        env.update(self.env())
        env["HOME"] = self.home.path
        log = open(os.path.join(self.home.path, "start.log"), "w")
        proc = subprocess.Popen([PORTHOP, "start"], env=env, stdout=log, stderr=subprocess.STDOUT)

        return stop_at_cleanup(self, proc)

    def output(self):
        with open(os.path.join(self.home.path, "start.log")) as f:
            return f.read()

    def agent_session(self):
        for session in self.devstack.admin("GET", "/tunnel/sessions"):
            for proxy in session["proxies"]:
                if proxy["name"] == ACCOUNT_EMAIL + "+a1+dev+agent" and proxy["remote_addr"]:
                    return session
        return None


class RunTest(StartTestCase):
    def test_logs_in_with_metadata_and_serves_the_control_api(self):
        self.login("dev")
        proc = self.start()
        session = wait_until(self.agent_session, 60, "the agent's session")
        metas = session["metas"]
        for key in ("otp", "loc_ip", "loc_country", "loc_city", "wan_ip", "lan_ip", "host_id",
                    "timestamp"):
            self.assertIn(key, metas)
        self.assertEqual(metas["loc_ip"], "203.0.113.7")
        self.assertEqual(metas["wan_ip"], "203.0.113.7")
        self.assertTrue(metas["otp"].isdigit(), metas["otp"])
        self.assertIn("Agent 'dev' started...", self.output())

        self.assertEqual(api_call(AGENT_PORT, "/api/reload"), (200, "reload success"))
        self.assertEqual(api_call(AGENT_PORT, "/api/reload", token=None)[0], 401)
        self.assertEqual(api_call(AGENT_PORT, "/api/reload", token="wrong")[0], 401)
        self.assertEqual(api_call(AGENT_PORT, "/api/reload", method="POST")[0], 405)
        self.assertEqual(api_call(AGENT_PORT, "/api/cert"), (404, "certDir not configured\n"))
        self.assertIsNone(proc.poll())

    def test_reload_moves_the_control_api_to_a_new_remote_port(self):
        self.login("dev")
        self.start()
        wait_until(self.agent_session, 60, "the agent's session")
        moved = free_port()
        record = agent_record()
        record["server"]["remotePorts"]["agent"] = moved
        self.set_agent(record)
        self.assertEqual(api_call(AGENT_PORT, "/api/reload"), (200, "reload success"))

        def on_new_port():
            session = self.agent_session()
            return session and any(p["remote_addr"].endswith(":%d" % moved)
                                   for p in session["proxies"])
        wait_until(on_new_port, 30, "the proxy on its new port")
        self.assertEqual(api_call(moved, "/api/cert")[0], 404)

    def test_a_metadata_failure_on_reload_ends_the_run(self):
        self.login("dev")
        proc = self.start()
        wait_until(self.agent_session, 60, "the agent's session")
        self.devstack.admin("PUT", "/faults", [{"path": "/geo", "status": 503, "body": "down"}])
        try:
            api_call(AGENT_PORT, "/api/reload")
        except (OSError, http.client.HTTPException):
            pass  # the run may end before the answer is sent
        code = proc.wait(60)
        self.assertEqual(code, 1, self.output())
        self.assertIn("failed to get location, error:", self.output())

    def test_a_refused_proxy_is_shown(self):
        # The control API's remote port is taken: the tunnel server refuses the proxy, and the
        # agent says so at its default log level, once, with the server's reason.
        import socket
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        record = agent_record()
        record["server"]["remotePorts"]["agent"] = taken.getsockname()[1]
        self.set_agent(record)
        self.login("dev")
        self.start()
        line = "[%s+a1+dev+agent] start error: " % ACCOUNT_EMAIL
        wait_until(lambda: line in self.output(), 60, "the refusal in the output")
        self.assertIn("Address already in use", self.output())
        self.assertEqual(self.output().count(line), 1, self.output())

    def test_reports_traffic_and_ends_when_the_plan_expires(self):
        self.login("dev")
        proc = self.start()
        wait_until(self.agent_session, 60, "the agent's session")
        wait_until(lambda: [s for s in self.devstack.admin("GET", "/statistics")
                            if s.get("agentName", s.get("agent")) == "dev"], 30, "a report")
        self.devstack.admin("PUT", "/balance/" + ACCOUNT_EMAIL,
                            {"validTill": "2001-01-01T00:00:00Z", "dataBalance": 0})
        code = proc.wait(30)
        self.assertEqual(code, 1)
        self.assertIn("Plan expired", self.output())


class FailureTest(StartTestCase):
    def run_start(self):
        return self.porthop("start", env=self.env(), timeout=120)

    def test_login_without_agent_name(self):
        self.login(None)
        r = self.run_start()
        self.assertEqual(r.returncode, 1)
        self.assertIn("error on getting agent configurations, error:login with your agent name",
                      r.stderr)

    def test_disabled_agent(self):
        self.login("dev")
        self.set_agent(agent_record(enabled=False))
        r = self.run_start()
        self.assertEqual(r.returncode, 1)
        self.assertIn("error on getting agent configurations, error:agent 'dev' is disabled",
                      r.stderr)

    def test_missing_remote_ports(self):
        self.login("dev")
        record = agent_record()
        del record["server"]["remotePorts"]["agent"]
        self.set_agent(record)
        r = self.run_start()
        self.assertEqual(r.returncode, 1)
        self.assertIn("agent remote port not assigned", r.stderr)

        record = agent_record(endpoints={"secure": {
            "name": "secure", "type": "end2end", "enabled": True,
            "wan": {"subDomain": "s1"}, "lan": {"address": "127.0.0.1:1"}}})
        del record["server"]["remotePorts"]["end2end"]
        self.set_agent(record)
        r = self.run_start()
        self.assertEqual(r.returncode, 1)
        self.assertIn("end-to-end encryption remote port not assigned", r.stderr)

    def test_expired_plan_at_start(self):
        self.login("dev")
        # A past end date, and none at all (which `plan` shows as "Expired" too).
        for balance in ({"validTill": "2001-01-01T00:00:00Z", "dataBalance": 0},
                        {"dataBalance": 1 << 30}):
            self.devstack.admin("PUT", "/balance/" + ACCOUNT_EMAIL, balance)
            r = self.run_start()
            self.assertEqual(r.returncode, 1, balance)
            self.assertIn("Plan expired", r.stderr)
            self.assertIsNone(self.agent_session())
            self.assertIn("Expired", self.porthop("plan").stdout)

    def test_metadata_failures_end_the_run_with_their_own_message(self):
        self.login("dev")
        dead_geolocation = "https://127.0.0.1:%d/geo" % free_port()
        for extra, message in (
                ({"PORTHOP_GEOLOCATION_URL": dead_geolocation}, "failed to get location, error:"),
                ({"PORTHOP_OUTBOUND_PROBE_ADDRESS": "not-an-address"},
                 "unable to get local IP, error:dial udp not-an-address: ")):
            with self.subTest(extra=extra):
                r = self.porthop("start", env=self.env(**extra), timeout=120)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("error on getting agent configurations", r.stderr)
                self.assertIsNone(self.agent_session())

    def test_console_down_at_start(self):
        self.login("dev")
        r = self.porthop("start", env=self.env(PORTHOP_CONSOLE_URL="https://127.0.0.1:%d"
                                               % free_port()))
        self.assertEqual(r.returncode, 1)
        self.assertIn("error on getting user plan details, error:", r.stderr)
