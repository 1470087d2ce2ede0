"""Shared pieces of the end-to-end tests: the devstack process, running porthop, admin calls."""

import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

import yaml

PORTHOP = os.environ.get("PORTHOP_BIN", "porthop")
DEVSTACK = os.environ.get("DEVSTACK_BIN", "porthop-devstack")
READY_TIMEOUT = 60  # seconds; sanitizer builds start slowly

ACCOUNT_EMAIL = "user@example.com"
ACCOUNT_TOKEN = "tok-e2e-7f3a9c"


def base_scenario():
    """A scenario with one account, two zones, a pro plan and the unregistered plan."""
    return {
        "auth": {"timestamp_window": 300, "otp_skew": 1},
        "accounts": [{
            "email": ACCOUNT_EMAIL,
            "token": ACCOUNT_TOKEN,
            "plan": "pro",
            "balance": {"validTill": "2099-01-01T00:00:00Z", "dataBalance": 1610612736,
                        "extraDataBalance": 0, "planName": "pro", "email": ACCOUNT_EMAIL},
            "agents": {
                "dev": {"id": "a1", "name": "dev", "enabled": True, "email": ACCOUNT_EMAIL,
                        "endpoints": {}},
            },
        }],
        "plans": {
            "pro": {"name": "pro", "enabled": True, "allow": {"e2eEncryption": True},
                    "limits": {"data": "10GiB", "timeoutDuration": "2h", "connection": 100,
                               "aliveConnection": 50, "request": 600, "agent": 3, "domain": 2,
                               "endpoint": 10, "bandwidth": "1MB"}},
        },
        "unregistered_plan": {"name": "unregistered",
                              "limits": {"data": "1GiB", "timeoutDuration": "1h"}},
        "zones": [
            {"name": "in-blr", "description": "Bangalore, India", "enabled": True, "public": True},
            {"name": "us-east", "description": "Virginia, USA", "enabled": True, "public": True},
        ],
        "servers": {"in-blr": {"id": "s1", "name": "blr-1", "worker": "w1", "port": 7000,
                               "token": "server-token"}},
        "geolocation": {"ip": "203.0.113.7", "country": "IN", "city": "Bangalore"},
    }


def free_port():
    """A loopback port nobody listens on right now."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_request(port, host, path, method="GET", body=None, headers=None, source="127.0.0.1",
                 timeout=60):
    """(status, {lower-case name: value}, body) of one request on a connection of its own to
    127.0.0.1:port (from the loopback address `source`); (0, {}, why) when it fails."""
    import http.client
    import socket
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0))
    try:
        h = {"Host": host}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        res = conn.getresponse()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
    except (ConnectionError, http.client.HTTPException, socket.timeout) as e:
        return 0, {}, str(e).encode()
    finally:
        conn.close()


def wait_until(check, timeout, what, interval=0.05):
    """check()'s first true value, polled until `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class Devstack:
    """A running porthop-devstack with its own state directory."""

    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="devstack-")
        self.scenario_path = os.path.join(self.dir, "scenario.yaml")
        with open(self.scenario_path, "w") as f:
            yaml.safe_dump(scenario, f)
        self.proc = subprocess.Popen(
            [DEVSTACK, "--scenario", self.scenario_path, "--state-dir",
             os.path.join(self.dir, "state")],
            stdout=subprocess.PIPE, stderr=open(os.path.join(self.dir, "devstack.log"), "w"),
            text=True)
        self.env = {}
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            line = line.strip()
            if line == "READY":
                break
            key, _, value = line.partition("=")
            self.env[key] = value
        if "PORTHOP_CONSOLE_URL" not in self.env:
            self.stop()
            raise RuntimeError("devstack did not start: " + self.log())
        self.ssl = ssl.create_default_context(cafile=self.env["SSL_CERT_FILE"])

    def log(self):
        try:
            with open(os.path.join(self.dir, "devstack.log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def admin(self, method, path, body=None):
        req = urllib.request.Request(
            self.env["DEVSTACK_ADMIN_URL"] + path, method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + self.env["DEVSTACK_ADMIN_TOKEN"],
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ssl, timeout=10) as res:
            data = res.read()
            return json.loads(data) if data else None

    def client_env(self):
        return {k: v for k, v in self.env.items() if not k.startswith("DEVSTACK_")}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Home:
    """A throwaway home directory for one porthop user."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="home-")
        self.config = os.path.join(self.path, ".porthop", ".porthop.yaml")

    def read_config(self):
        with open(self.config) as f:
            return yaml.safe_load(f)

    def write_config(self, text):
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        with open(self.config, "w") as f:
            f.write(text)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def run_porthop(args, home, env=None, timeout=60):
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home.path,
                "TZ": "UTC"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            full_env[key] = os.environ[key]
    full_env.update(env or {})
    return subprocess.run([PORTHOP] + args, env=full_env, capture_output=True, text=True,
                          timeout=timeout)


def stop_at_cleanup(test, proc, grace=15):
    """Interrupts `proc` at the end of `test` (as Ctrl-C would), killing it after `grace` s."""
    def stop():
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    test.addCleanup(stop)
    return proc


class DevstackTestCase(unittest.TestCase):
    """One devstack per test class; a fresh home per test."""

    scenario = None

    @classmethod
    def setUpClass(cls):
        cls.devstack = Devstack(cls.scenario or base_scenario())

    @classmethod
    def tearDownClass(cls):
        cls.devstack.stop()

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        self.addCleanup(lambda: self.devstack.admin("PUT", "/faults", []))

    def porthop(self, *args, env=None, timeout=60):
        merged = self.devstack.client_env()
        merged.update(env or {})
        return run_porthop(list(args), self.home, merged, timeout)

    def login(self, agent_name="dev"):
        args = ["login", "--email", ACCOUNT_EMAIL, "--token", ACCOUNT_TOKEN]
        if agent_name:
            args += ["--agent-name", agent_name]
        r = self.porthop(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r
