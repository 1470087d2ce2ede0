"""`porthop publish` end to end: one local service on a free-tier host name of the devstack's tunnel
server, reached through its virtual-host port, for users logged in and not."""

import base64
import json
import os
import re
import selectors
import shutil
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading

from harness import (ACCOUNT_EMAIL, PORTHOP, DevstackTestCase, base_scenario, free_port,
                     http_request, stop_at_cleanup, wait_until)
import test_gateway
from test_gateway import (Service, serve, tcp_echo_server, ws_connect, ws_read_payload, ws_send)

TUNNEL_TOKEN = "server-token"
# The worker joined to the base domain, "127.0.0" + "." + "1", names the tunnel server's
# loopback address without any name lookup; free host names end in ".free-tier.127.0.0.1".
WORKER = "127.0.0"
BASE_DOMAIN = "1"
FREE_TIER_SUFFIX = ".free-tier.127.0.0.1"


def listening_tcp_ports(pid):
    """The TCP ports process `pid` listens on: its socket inodes (/proc/PID/fd) looked up in the
    LISTEN rows of /proc/PID/net/tcp and tcp6."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(os.path.join(fd_dir, fd)))
        except OSError:
            continue  # closed meanwhile
        if m:
            inodes.add(m.group(1))
    ports = []
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)  # the heading
            for row in f:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    ports.append(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class HostRelay(socketserver.ThreadingTCPServer):
    """Stands in for name resolution, which free-tier host names do not have on this machine: a
    loopback port whose connections go on to the virtual-host port with `host` in the request's
    Host field, then carry bytes both ways like any TCP hop (an end of stream is passed on as a
    half-close)."""

    daemon_threads = True

    def __init__(self, target_port, host):
        super().__init__(("127.0.0.1", 0), _RelayConnection)
        self.target_port = target_port
        self.host = host.encode()
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class _RelayConnection(socketserver.BaseRequestHandler):
    def handle(self):
        conn, relay = self.request, self.server
        conn.settimeout(60)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        fields, _, rest = head.partition(b"\r\n\r\n")
        lines = [b"Host: " + relay.host if line.lower().startswith(b"host:") else line
                 for line in fields.split(b"\r\n")]
        with socket.create_connection(("127.0.0.1", relay.target_port), timeout=60) as up:
            up.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + rest)
            back = threading.Thread(target=self.pump, args=(up, conn))
            back.start()
            self.pump(conn, up)
            back.join(60)

    @staticmethod
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def scenario(vhost_port):
    s = base_scenario()
    s["servers"]["in-blr"].update({"worker": WORKER, "token": TUNNEL_TOKEN})
    s["plans"]["pro"]["limits"]["bandwidth"] = "4096MB"
    s["unregistered_plan"]["limits"]["bandwidth"] = "4096MB"
    s["tunnel"] = {"token": TUNNEL_TOKEN, "vhost_http_port": vhost_port,
                   "base_domain": BASE_DOMAIN}
    return s


class PublishTestCase(DevstackTestCase):
    make_scenario = staticmethod(scenario)

    @classmethod
    def setUpClass(cls):
        cls.service = serve(Service)
        cls.echo = tcp_echo_server()
        cls.files = tempfile.mkdtemp(prefix="publish-files-")
        with open(os.path.join(cls.files, "hello.txt"), "w") as f:
            f.write("hello from a file\n")
        cls.vhost_port = free_port()
        cls.scenario = cls.make_scenario(cls.vhost_port)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.service.shutdown()
        cls.echo.close()
        shutil.rmtree(cls.files, ignore_errors=True)

    def publish(self, *args, timeout=None):
        """`porthop publish ARGS` in the background; stopped at the end of the test."""
        env = dict(os.environ)
        env.update(self.devstack.client_env())
        env.update({"PORTHOP_BASE_DOMAIN": BASE_DOMAIN, "PORTHOP_TEST_REPORT_INTERVAL": "1s",
                    "PORTHOP_TEST_REPORT_QUIET": "0s", "HOME": self.home.path})
        if timeout:
            env["PORTHOP_TEST_PUBLISH_TIMEOUT"] = timeout
        self.out_path = os.path.join(self.home.path, "publish.out")
        self.err_path = os.path.join(self.home.path, "publish.err")
        proc = subprocess.Popen([PORTHOP, "publish"] + list(args), env=env,
                                stdout=open(self.out_path, "w"), stderr=open(self.err_path, "w"))
        return stop_at_cleanup(self, proc)

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def public_host(self, proc):
        """The host of the summary's HTTP URL, once the public URL answers."""
        def host():
            if proc.poll() is not None:
                self.fail("publish ended (%s): %s" % (proc.returncode, self.stderr()))
            m = re.search(r"^Remote URL / HTTP +http://(\S+) *$", self.stdout(), re.M)
            return m and m.group(1)
        found = wait_until(host, 60, "the summary")
        self.assertTrue(found.endswith(FREE_TIER_SUFFIX), found)
        wait_until(lambda: self.request(found, "/")[0] not in (0, 404, 502), 60,
                   "the public URL")
        return found

    def summary(self):
        """The summary's rows as a dict (console format)."""
        rows = {}
        for line in self.stdout().splitlines():
            parts = re.split(r"  +", line.strip(), maxsplit=1)
            if len(parts) == 2:
                rows[parts[0]] = parts[1]
        return rows

    def request(self, host, path, headers=None):
        """(status, headers, body) of one request through the virtual-host port."""
        return http_request(self.vhost_port, host, path, headers=headers)

    def service_url(self):
        return "http://127.0.0.1:%d" % self.service.server_address[1]

    def bind(self, url, *login):
        """`porthop bind URL LOGIN...` on a free local port: (process, port)."""
        proc = subprocess.Popen([PORTHOP, "bind", url, "-l", "127.0.0.1:0", *login],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, HOME=self.home.path))
        stop_at_cleanup(self, proc)
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            self.assertTrue(sel.select(30), "bind printed nothing")
        line = proc.stdout.readline()
        self.assertTrue(line.startswith("tcp service is listening on: 127.0.0.1:"), line)
        return proc, int(line.rsplit(":", 1)[1])

    def publish_tcp_echo(self, token):
        """Publishes the echo service behind `token`; (publish process, a HostRelay to it)."""
        proc = self.publish("tcp://127.0.0.1:%d" % self.echo.getsockname()[1], "--token", token)
        relay = HostRelay(self.vhost_port, self.public_host(proc))
        self.addCleanup(relay.close)
        return proc, relay


class PublishTest(PublishTestCase):
    def test_http_service_without_login(self):
        proc = self.publish(self.service_url(), "--header=X-Team=web", "--header=X-Eq=a=b",
                            "--header=ignored", "--inspect")
        host = self.public_host(proc)
        status, _, body = self.request(host, "/x?q=1")
        self.assertEqual(status, 200, body)
        seen = json.loads(body)
        self.assertEqual(seen["path"], "/x?q=1")
        self.assertEqual(seen["headers"]["x-team"], "web")
        self.assertEqual(seen["headers"]["x-eq"], "a=b")
        self.assertNotIn("ignored", seen["headers"])
        # The same service under HTTP and HTTPS, the unregistered plan's data limit, no balance.
        rows = self.summary()
        self.assertEqual(rows["Plan Name"], "unregistered")
        self.assertEqual(rows["Data Limit"], "1GiB")
        self.assertNotIn("Valid Till", rows)
        self.assertEqual(rows["Local URL"], self.service_url())
        self.assertEqual(rows["Remote URL / HTTPS"], "https://" + host)
        self.assertTrue(rows["Timeout"].startswith("1h0m0s @ "), rows)
        # A host name of the free tier that nobody published is not served.
        self.assertEqual(self.request("nobody" + FREE_TIER_SUFFIX, "/")[0], 404)

    def test_logged_in_directory_behind_basic_auth(self):
        self.login(agent_name=None)
        proc = self.publish("file://" + self.files, "-u", " alice ", "-p", "s3cret",
                            "--basic-auth", "-o", "json")
        def host():
            if proc.poll() is not None:
                self.fail("publish ended: " + self.stderr())
            line = self.stdout().strip()
            return line and {r["key"]: r["value"] for r in json.loads(line)}
        rows = wait_until(host, 60, "the summary")
        self.assertEqual(rows["Plan Name"], "pro")
        self.assertIn("Valid Till", rows)
        self.assertNotIn("Data Limit", rows)
        public = rows["Remote URL / HTTP"][len("http://"):]
        wait_until(lambda: self.request(public, "/")[0] == 401, 60, "the public URL")
        right = "Basic " + base64.b64encode(b"alice:s3cret").decode()
        wrong = "Basic " + base64.b64encode(b"alice:nope").decode()
        self.assertEqual(self.request(public, "/hello.txt", {"Authorization": wrong})[0], 401)
        status, _, body = self.request(public, "/hello.txt", {"Authorization": right})
        self.assertEqual((status, body), (200, b"hello from a file\n"))
        # The password is never shown or logged.
        self.assertNotIn("s3cret", self.stdout() + self.stderr() + self.devstack.log())
        # A logged-in user's traffic is reported.
        wait_until(lambda: self.devstack.admin("GET", "/statistics"), 30, "a traffic report")

    def test_logged_in_http_service_behind_login_page(self):
        self.login(agent_name=None)
        proc = self.publish(self.service_url(), "--username", "bob", "--password", "pw")
        host = self.public_host(proc)
        status, _, body = self.request(host, "/")
        self.assertIn(b"<form", body)
        login = lambda secret: self.request(host, "/", {
            "phx-authentication": base64.b64encode(secret).decode(),
            "phx-no-auth-cookie": "true"})
        status, _, body = login(b"bob:wrong")
        self.assertNotIn(b'"path"', body)  # the service is not reached
        status, _, body = login(b"bob:pw")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["path"], "/")

    def test_tcp_service_behind_token(self):
        proc = self.publish("tcp://127.0.0.1:%d" % self.echo.getsockname()[1], "--token", "T-42")
        host = self.public_host(proc)
        rows = self.summary()
        self.assertEqual(rows["Local URL"], "tcp://127.0.0.1:%d" % self.echo.getsockname()[1])
        # The gateway bridges the service in process: there is no loopback WebSocket URL to show.
        self.assertNotIn("Local Websocket URL", rows)
        for headers in ({}, {"phx-token": "wrong"}):
            sock, status = ws_connect(self.vhost_port, host, headers=headers)
            sock.close()
            self.assertIn(" 401 ", status, headers)
        sock, status = ws_connect(self.vhost_port, host, headers={"phx-token": "T-42"})
        with sock:
            self.assertIn(" 101 ", status)
            payload = os.urandom(100000)
            ws_send(sock, payload)
            self.assertEqual(ws_read_payload(sock, len(payload)), payload)
        self.assertEqual(self.request(host, "/ws?phx-token=T-42")[0], 400)  # not an upgrade
        self.assertNotIn("T-42", self.stdout() + self.stderr() + self.devstack.log())

    def test_tcp_service_offers_nothing_on_loopback_around_its_guard(self):
        proc, relay = self.publish_tcp_echo("T-42")
        self.assertEqual(listening_tcp_ports(proc.pid), [],
                         "publish listens on a port that serves the endpoint without its guard")
        bind, port = self.bind("http://127.0.0.1:%d" % relay.port)  # no token
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            self.assertEqual(c.recv(1), b"")
        bind.send_signal(signal.SIGINT)
        _, err = bind.communicate(timeout=30)
        self.assertIn("new tcp peer failed: failed to create ws connection: websocket: bad "
                      "handshake with 127.0.0.1:%d: unexpected status 401 Unauthorized"
                      % relay.port, err)
        _, port = self.bind("http://127.0.0.1:%d" % relay.port, "--token", "T-42")
        payload = os.urandom(1000)
        self.assertEqual(test_gateway.BindTestBase.echo_round(port, payload), payload)

    def test_tcp_half_close_through_bind_returns_every_byte(self):
        # A client that sends its request and then ends its sending side (shutdown(SHUT_WR)), as
        # many one-shot tools do, still gets the whole answer, then the end of the stream.
        _, relay = self.publish_tcp_echo("T-42")
        _, port = self.bind("http://127.0.0.1:%d" % relay.port, "--token", "T-42")
        for i in range(5):
            payload = os.urandom(1000)
            with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                c.sendall(payload)
                c.shutdown(socket.SHUT_WR)
                got = b""
                while True:
                    chunk = c.recv(65536)  # bounded by the socket's time-out
                    if not chunk:
                        break
                    got += chunk
            self.assertEqual((i, len(got)), (i, len(payload)))
            self.assertEqual(got, payload)

    def test_ends_with_status_0_at_the_time_limit(self):
        self.login(agent_name=None)
        proc = self.publish(self.service_url(), timeout="4s")
        proc.wait(60)
        self.assertEqual(proc.returncode, 0, self.stderr())
        self.assertIn("connection terminated by session timeout\n", self.stderr())
        self.assertTrue(self.summary()["Timeout"].startswith("4s @ "), self.stdout())

    def test_refuses_a_local_address_without_scheme(self):
        for args, message in ((["localhost:8080"], "invalid local address\n"),
                              (["http://"], "invalid local address\n")):
            with self.subTest(args=args):
                r = self.porthop("publish", *args)
                self.assertEqual((r.returncode, r.stderr), (1, message))

    def test_metadata_failure_ends_the_run_with_its_own_message(self):
        r = self.porthop("publish", self.service_url(),
                         env={"PORTHOP_OUTBOUND_PROBE_ADDRESS": "not-an-address"})
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("unable to get local IP, error:dial udp not-an-address: ", r.stderr)
        self.assertNotIn("error on creating remote connection details", r.stderr)

    def test_expired_plan_of_a_logged_in_user(self):
        self.login(agent_name=None)
        balance = base_scenario()["accounts"][0]["balance"]
        self.addCleanup(lambda: self.devstack.admin("PUT", "/balance/" + ACCOUNT_EMAIL, balance))
        self.devstack.admin("PUT", "/balance/" + ACCOUNT_EMAIL,
                            dict(balance, validTill="2001-01-01T00:00:00Z"))
        r = self.porthop("publish", self.service_url())
        self.assertEqual((r.returncode, r.stderr), (1, "Plan expired\n"))


def other_plan_scenario(vhost_port):
    s = scenario(vhost_port)
    s["unregistered_plan"]["name"] = "free"
    return s


class OtherUnregisteredPlanTest(PublishTestCase):
    """A console whose plan for users who are not logged in is not the unregistered one: such a
    plan would need a balance, so the run does not start."""

    make_scenario = staticmethod(other_plan_scenario)

    def test_refused(self):
        r = self.porthop("publish", self.service_url())
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "error on getting unregistered user plan details, error:the "
                                   "console offered plan \"free\" without a balance\n")


def odd_bandwidth_scenario(vhost_port):
    s = scenario(vhost_port)
    s["unregistered_plan"]["limits"]["bandwidth"] = "1GB"  # a unit the parser does not take
    return s


class BandwidthFallbackTest(PublishTestCase):
    make_scenario = staticmethod(odd_bandwidth_scenario)

    def test_notice_on_standard_error_and_json_summary_on_standard_output(self):
        proc = self.publish(self.service_url(), "-o", "json", timeout="2s")
        proc.wait(60)
        self.assertEqual(proc.returncode, 0, self.stderr())
        self.assertIn("error on formatting bandwidth, switching to default bandwidth(128KB). "
                      "error:", self.stderr())
        rows = {r["key"]: r["value"] for r in json.loads(self.stdout())}
        self.assertEqual(rows["Bandwidth"], "1GB")


if __name__ == "__main__":
    import unittest
    unittest.main()
