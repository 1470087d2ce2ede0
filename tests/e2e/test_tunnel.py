"""The tunnel client against the devstack tunnel server: traffic, reloads and faults."""

import hashlib
import http.server
import json
import os
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Devstack, base_scenario, free_port, wait_until

TUNNEL_CLIENT = os.environ.get("TUNNEL_CLIENT_BIN", "porthop-tunnel-client")
TOKEN = "server-token"


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while True:
                data = self.request.recv(65536)
                if not data:
                    break
                self.request.sendall(data)
        except OSError:
            pass


class FloodHandler(socketserver.BaseRequestHandler):
    """Sends zeros until the peer goes away."""

    def handle(self):
        chunk = bytes(16384)
        try:
            while True:
                self.request.sendall(chunk)
        except OSError:
            pass


class ThreadedServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_server(handler, port=0):
    server = ThreadedServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop_server(server):
    server.shutdown()
    server.server_close()


class RealIpHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"path": self.path, "host": self.headers.get("Host"),
                           "x_real_ip": self.headers.get("X-Real-Ip")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass






def echo_roundtrip(port, payload, timeout=60):
    """Sends payload while reading the echo; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        received = bytearray()

        def reader():
            while len(received) < len(payload):
                data = s.recv(65536)
                if not data:
                    break
                received.extend(data)

        t = threading.Thread(target=reader)
        t.start()
        s.sendall(payload)
        t.join(timeout)
        return bytes(received)


def echo_when_ready(port, payload, timeout=30):
    """The first echo through a proxy that has just been registered. The server may hand over a
    pooled work connection before the client has read the registration's answer; such a
    connection is closed by design, so the first exchange is retried for a while."""
    deadline = time.monotonic() + timeout
    while True:
        answer = echo_roundtrip(port, payload)
        if answer == payload or time.monotonic() > deadline:
            return answer
        time.sleep(0.1)


class TunnelClient:
    """porthop-tunnel-client with a JSON settings file, restartable and reloadable."""

    def __init__(self, devstack, proxies, **common):
        self.dir = tempfile.mkdtemp(prefix="tunnel-client-")
        self.path = os.path.join(self.dir, "client.json")
        host, _, port = devstack.env["DEVSTACK_TUNNEL_ADDR"].rpartition(":")
        self.common = {"server_addr": host, "server_port": int(port), "token": TOKEN,
                       "tls_enable": True, "tls_trusted_ca_file": devstack.env["SSL_CERT_FILE"],
                       "log_level": "info", "login_fail_exit": False}
        self.common.update(common)
        self.write(proxies)
        self.log_path = os.path.join(self.dir, "client.log")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen([TUNNEL_CLIENT, self.path], stdout=subprocess.DEVNULL,
                                     stderr=self.log_file)

    def write(self, proxies):
        with open(self.path + ".tmp", "w") as f:
            json.dump({"common": self.common, "proxies": proxies}, f)
        os.replace(self.path + ".tmp", self.path)

    def reload(self, proxies):
        self.write(proxies)
        self.proc.send_signal(signal.SIGHUP)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        return self.proc.returncode


def tcp_proxy(name, local_port, **extra):
    proxy = {"name": name, "type": "tcp", "local_ip": "127.0.0.1", "local_port": local_port,
             "remote_port": 0}
    proxy.update(extra)
    return proxy


class SettingsTest(unittest.TestCase):
    def test_out_of_range_integers_are_refused_not_truncated(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "client.json")
            for common in ({"server_port": 99999999999}, {"server_port": -99999999999},
                           {"pool_count": "5"}):
                with open(path, "w") as f:
                    json.dump({"common": dict({"server_addr": "127.0.0.1"}, **common)}, f)
                r = subprocess.run([TUNNEL_CLIENT, path], capture_output=True, text=True,
                                   timeout=30)
                self.assertNotEqual(r.returncode, 0, common)
                self.assertIn(path + ": common: ", r.stderr)


class TunnelTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        scenario = base_scenario()
        scenario["tunnel"] = {"token": TOKEN}
        cls.devstack = Devstack(scenario)
        cls.echo = start_server(EchoHandler)
        cls.echo_port = cls.echo.server_address[1]

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.echo)
        cls.devstack.stop()

    def setUp(self):
        self.addCleanup(lambda: self.devstack.admin("PUT", "/tunnel/faults", {}))

    def client(self, proxies, **common):
        c = TunnelClient(self.devstack, proxies, **common)

        def stop_cleanly():
            # A clean exit also means no sanitizer report.
            self.assertEqual(c.stop(), 0, c.log()[-3000:])
        self.addCleanup(stop_cleanly)
        return c

    def sessions(self):
        return self.devstack.admin("GET", "/tunnel/sessions")

    def remote_port(self, name, run_id=None, timeout=30):
        """The public port of a registered tcp proxy."""

        def find():
            for session in self.sessions():
                if run_id and session["run_id"] != run_id:
                    continue
                for proxy in session["proxies"]:
                    if proxy["name"] == name and proxy["remote_addr"]:
                        return int(proxy["remote_addr"].rpartition(":")[2])
            return None

        return wait_until(find, timeout, "proxy " + name)

    def registered(self):
        return {p["name"] for s in self.sessions() for p in s["proxies"]}


class TrafficTest(TunnelTestCase):
    def test_concurrent_connections_and_bulk_transfer_are_byte_exact(self):
        self.client([tcp_proxy("echo", self.echo_port)])
        port = self.remote_port("echo")
        self.assertEqual(echo_when_ready(port, b"warm"), b"warm")
        results = [None] * 200

        def one(i):
            payload = os.urandom(2048 + (i * 97) % 8192)
            try:
                results[i] = echo_roundtrip(port, payload) == payload
            except OSError as e:
                results[i] = repr(e)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual([r for r in results if r is not True], [])

        # 100 MB up and the same 100 MB down at once, checked by digest.
        block = os.urandom(1 << 20)
        total = 100
        digest_out = hashlib.sha256()
        digest_in = hashlib.sha256()
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            received = [0]

            def reader():
                while received[0] < total * len(block):
                    data = s.recv(1 << 18)
                    if not data:
                        break
                    digest_in.update(data)
                    received[0] += len(data)

            t = threading.Thread(target=reader)
            t.start()
            for _ in range(total):
                s.sendall(block)
                digest_out.update(block)
            t.join(300)
        self.assertEqual(received[0], total * len(block))
        self.assertEqual(digest_in.hexdigest(), digest_out.hexdigest())

    def test_encrypted_and_compressed_proxy_is_byte_exact(self):
        self.client([tcp_proxy("sealed", self.echo_port, use_encryption=True,
                               use_compression=True)])
        port = self.remote_port("sealed")
        self.assertEqual(echo_when_ready(port, b"warm"), b"warm")
        for payload in (os.urandom(3 << 20), b"compressible " * 200000):
            self.assertEqual(echo_roundtrip(port, payload), payload)
        session = self.sessions()[0]
        proxy = [p for p in session["proxies"] if p["name"] == "sealed"][0]
        self.assertTrue(proxy["use_encryption"] and proxy["use_compression"])

    def test_http_proxy_by_custom_domain_carries_the_real_ip(self):
        web = ThreadedServer(("127.0.0.1", 0), RealIpHandler)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.addCleanup(stop_server, web)
        self.client([{"name": "web", "type": "http", "local_ip": "127.0.0.1",
                      "local_port": web.server_address[1], "custom_domains": ["app.example.test"]}])
        wait_until(lambda: "web" in self.registered(), 30, "http proxy")
        vhost = int(self.devstack.env["DEVSTACK_TUNNEL_HTTP_PORT"])
        with socket.create_connection(("127.0.0.1", vhost), timeout=30) as s:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: app.example.test\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
        head, _, body = answer.partition(b"\r\n\r\n")
        self.assertIn(b" 200 ", head.split(b"\r\n")[0])
        seen = json.loads(body)
        self.assertEqual(seen["path"], "/hello")
        self.assertEqual(seen["x_real_ip"], "127.0.0.1")

    def test_local_service_down_closes_the_outside_connection_only(self):
        dead = free_port()
        self.client([tcp_proxy("later", dead)])
        port = self.remote_port("later")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"anyone?")
            self.assertEqual(s.recv(100), b"")
        # The proxy keeps running: once the service is up, traffic flows.
        server = start_server(EchoHandler, dead)
        self.addCleanup(stop_server, server)
        self.assertEqual(echo_when_ready(port, b"now"), b"now")

    def test_bandwidth_limit_holds_across_parallel_transfers(self):
        flood = start_server(FloodHandler)
        self.addCleanup(stop_server, flood)
        limit = 512 * 1024
        self.client([tcp_proxy("slow", flood.server_address[1], bandwidth_limit="512KB")])
        port = self.remote_port("slow")

        def flowing():
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                return len(s.recv(1024)) > 0

        wait_until(flowing, 30, "data through the limited proxy")
        time.sleep(2)  # let the bucket refill its initial burst
        counts = [0, 0]
        duration = 10.0
        start = time.monotonic()

        def drain(i):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                while time.monotonic() - start < duration:
                    data = s.recv(65536)
                    if not data:
                        break
                    counts[i] += len(data)

        threads = [threading.Thread(target=drain, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        elapsed = time.monotonic() - start
        total = sum(counts)
        # One initial burst of the bucket's capacity, then the rate.
        self.assertLessEqual(total, 1.1 * limit * elapsed + limit, counts)
        self.assertGreater(total, 0.5 * limit * duration, counts)


class ReloadTest(TunnelTestCase):
    def test_reload_adds_changes_and_removes_while_traffic_flows(self):
        keep = tcp_proxy("keep", self.echo_port)
        c = self.client([keep, tcp_proxy("gone", self.echo_port),
                         tcp_proxy("changed", self.echo_port)])
        keep_port = self.remote_port("keep")
        self.remote_port("gone")
        self.remote_port("changed")
        self.assertEqual(echo_when_ready(keep_port, b"warm"), b"warm")
        with socket.create_connection(("127.0.0.1", keep_port), timeout=30) as long_lived:
            long_lived.sendall(b"before")
            self.assertEqual(long_lived.recv(100), b"before")
            c.reload([keep, tcp_proxy("changed", self.echo_port, use_compression=True),
                      tcp_proxy("added", self.echo_port)])
            wait_until(lambda: self.registered() == {"keep", "changed", "added"}, 30,
                       "reloaded proxies")
            self.assertEqual(echo_when_ready(self.remote_port("added"), b"hi"), b"hi")
            self.assertEqual(echo_when_ready(self.remote_port("changed"), b"yo"), b"yo")
            # The untouched proxy's open connection carried on.
            long_lived.sendall(b"after")
            self.assertEqual(long_lived.recv(100), b"after")
        self.assertIn("proxy removed", c.log())
        self.assertIn("proxy added", c.log())


class FaultTest(TunnelTestCase):
    def test_dropped_connection_logs_in_again_with_its_run_id(self):
        c = self.client([tcp_proxy("echo", self.echo_port)])
        self.remote_port("echo")
        run_id = [s for s in self.sessions() if s["proxies"]][0]["run_id"]

        def good_logins():
            return [l for l in self.devstack.admin("GET", "/tunnel/logins") if not l["error"]]

        before = len(good_logins())
        dropped_at = time.monotonic()
        self.devstack.admin("POST", "/tunnel/drop?run_id=" + run_id)
        wait_until(lambda: len(good_logins()) > before, 30, "a new login")
        port = self.remote_port("echo", run_id=run_id)
        back_after = time.monotonic() - dropped_at
        self.assertEqual(echo_when_ready(port, b"again"), b"again")
        self.assertEqual(good_logins()[-1]["run_id"], run_id)
        # The first reconnect cycles start within half a second.
        self.assertLess(back_after, 5.0)
        self.assertIn("try to reconnect to server", c.log())

    def test_silent_server_fails_the_login_after_ten_seconds(self):
        self.devstack.admin("PUT", "/tunnel/faults", {"silent_login": True})
        started = time.monotonic()
        c = TunnelClient(self.devstack, [], login_fail_exit=True)
        self.addCleanup(c.stop)
        code = c.proc.wait(60)
        took = time.monotonic() - started
        self.assertEqual(code, 1)
        self.assertGreaterEqual(took, 10.0)
        self.assertIn("login to server failed", c.log())

    def test_refused_login_is_reported_and_retried(self):
        self.devstack.admin("PUT", "/tunnel/faults", {"login_error": "token is not valid"})
        c = self.client([tcp_proxy("echo", self.echo_port)])
        wait_until(lambda: "token is not valid" in c.log(), 30, "refusal in the log")
        self.assertIsNone(c.proc.poll())
        self.devstack.admin("PUT", "/tunnel/faults", {})
        # The next attempt, 9 to 11 s later, succeeds.
        self.remote_port("echo", timeout=30)


if __name__ == "__main__":
    unittest.main()
