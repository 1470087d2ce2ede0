"""Web endpoints end to end: an outside client reaches the agent's endpoints through the devstack's
virtual-host port, the tunnel, the agent's gateway and the local services."""

import base64
import hashlib
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (ACCOUNT_EMAIL, PORTHOP, DevstackTestCase, base_scenario, free_port,
                     http_request, stop_at_cleanup, wait_until)

TUNNEL_TOKEN = "server-token"
API_TOKEN = "api-token-gw"
BLOCK = os.urandom(1 << 20)  # bodies are this block repeated


class Service(http.server.BaseHTTPRequestHandler):
    """The local web service: echoes requests, streams large bodies, takes uploads."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self._websocket_echo()
        if self.path.startswith("/big/"):
            blocks = int(self.path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(blocks * len(BLOCK)))
            self.end_headers()
            for _ in range(blocks):
                self.wfile.write(BLOCK)
            return
        seen = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
        self._send(200, json.dumps(seen).encode())

    def _websocket_echo(self):
        """RFC 6455 echo: each data frame comes back with the same payload."""
        key = self.headers["Sec-WebSocket-Key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept",
                         base64.b64encode(hashlib.sha1(key.encode()).digest()).decode())
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4)
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if head[0] & 0x0F == 8:
                return
            out = bytes([0x82])
            if n < 126:
                out += bytes([n])
            elif n < 65536:
                out += bytes([126]) + struct.pack("!H", n)
            else:
                out += bytes([127]) + struct.pack("!Q", n)
            self.wfile.write(out + data)
            self.wfile.flush()

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 16))
            if not chunk:
                break
            digest.update(chunk)
            length -= len(chunk)
        self._send(200, digest.hexdigest().encode(), "text/plain")


class ForwardAuth(http.server.BaseHTTPRequestHandler):
    """Stand-in OAuth2-proxy server: accepts a request that carries its session cookie, shows its
    sign-in page for any other."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/oauth2/auth":
            ok = "_oauth2_proxy=signed-in" in self.headers.get("Cookie", "")
            status, body = (202, b"") if ok else (401, b"")
        else:
            status = 200
            body = ("sign in; back to %s" % self.headers.get("X-Auth-Request-Redirect", "")).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


ECHO_OPEN = {}  # listening port -> connections the echo service holds open


def tcp_echo_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    ECHO_OPEN[port] = 0
    lock = threading.Lock()

    def pump(conn):
        with lock:
            ECHO_OPEN[port] += 1
        try:
            with conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
        except OSError:
            pass
        finally:
            with lock:
                ECHO_OPEN[port] -= 1

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=pump, args=(conn,), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    return listener


def ws_connect(port, host, path="/ws", headers=None):
    """A WebSocket client connection through the virtual-host port; (socket, status line)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % path, "Host: " + host, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13",
             "Origin: http://" + host]
    lines += ["%s: %s" % kv for kv in (headers or {}).items()]
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(1)
        if not data:
            break
        head += data
    return sock, head.split(b"\r\n")[0].decode()


def ws_send(sock, payload):
    mask = os.urandom(4)
    n = len(payload)
    header = bytes([0x82])
    if n < 126:
        header += bytes([0x80 | n])
    elif n < 65536:
        header += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        header += bytes([0x80 | 127]) + struct.pack("!Q", n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(header + mask + masked)


def ws_recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def ws_read_payload(sock, want):
    """Payload bytes of data frames until `want` bytes have arrived."""
    out = b""
    while len(out) < want:
        b0, b1 = ws_recv_exact(sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", ws_recv_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", ws_recv_exact(sock, 8))[0]
        payload = ws_recv_exact(sock, n)
        if b0 & 0x0F in (0, 1, 2):
            out += payload
        elif b0 & 0x0F == 8:
            raise EOFError("close frame")
    return out


class GatewayTestBase(DevstackTestCase):
    """A devstack whose agent has one endpoint of every kind, and `porthop start`."""

    plan_limits = {}
    agent_env = {}  # more environment for `porthop start`

    @classmethod
    def setUpClass(cls):
        cls.service = serve(Service)
        cls.forward_auth = serve(ForwardAuth)
        cls.echo = tcp_echo_server()
        cls.files = tempfile.mkdtemp(prefix="gw-files-")
        with open(os.path.join(cls.files, "hello.txt"), "w") as f:
            f.write("hello from a file\n")
        os.mkdir(os.path.join(cls.files, "sub"))
        cls.vhost_port = free_port()
        cls.agent_port = free_port()
        cls.scenario = cls.make_scenario()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.service.shutdown()
        cls.forward_auth.shutdown()
        cls.echo.close()
        shutil.rmtree(cls.files, ignore_errors=True)

    @classmethod
    def service_url(cls):
        return "http://127.0.0.1:%d" % cls.service.server_address[1]

    @classmethod
    def endpoints(cls):
        def web(domain, address=None, prefix="", **wan):
            w = {"subDomain": "", "domain": domain, "prefix": prefix}
            w.update(wan)
            return {"type": "http", "enabled": True, "wan": w,
                    "lan": {"address": address or cls.service_url()}}
        guarded = lambda domain, provider, **wan: web(domain, authEnabled=True,
                                                      authProviderName=provider, **wan)
        eps = {
            "web": web("web.test"),
            "api": web("shared.test", prefix="/api",
                       address=cls.service_url() + "/backend"),
            "site": web("shared.test", prefix="/"),
            "only-admin": web("prefixed.test", prefix="/admin"),
            "basic": guarded("basic.test", "basic-users", prefixToBypassAuth=["/public"]),
            "token": guarded("token.test", "tokens"),
            "page": guarded("page.test", "login-page"),
            "oauth": guarded("oauth.test", "oauth"),
            "broken": guarded("broken.test", "no-such-provider"),
            "index": dict(web("index.test"), isIndexPage=True),
            "files": web("files.test", address="file://" + cls.files),
            "ssh": web("tcp.test", address="tcp://127.0.0.1:%d" % cls.echo.getsockname()[1]),
            "down": web("down.test", address="http://127.0.0.1:%d" % free_port()),
            "off": dict(web("off.test"), enabled=False),
        }
        eps["web"]["lan"]["headers"] = {"X-Endpoint-Rule": "e", "X-Both": "endpoint"}
        return eps

    @classmethod
    def agent_record(cls, endpoints=None):
        return {
            "id": "a1", "name": "dev", "enabled": True, "email": ACCOUNT_EMAIL,
            "endpoints": cls.endpoints() if endpoints is None else endpoints,
            "globalHeaders": {"X-Global-Rule": "g", "X-Both": "global"},
            "authProviders": {
                "basic-users": {"provider": "basic", "enabled": True,
                                "config": {"username": "alice", "password": "s3cret"}},
                "tokens": {"provider": "auth_token", "enabled": True,
                           "config": {"authToken": "tok-42"}},
                "oauth": {"provider": "oauth2_proxy", "enabled": True,
                          "config": {"server": "http://127.0.0.1:%d"
                                               % cls.forward_auth.server_address[1]}},
                "login-page": {"provider": "auth_page", "enabled": True,
                               "config": {"username": "bob", "password": "pw",
                                          "cookie": {"secret": "cookie-key-0123456789"}}},
            },
            "agentApi": {"localAddress": "127.0.0.1:0", "accessToken": API_TOKEN},
            "server": {"name": "blr-1", "namespace": "e2e", "worker": "127.0.0", "port": 7000,
                       "token": TUNNEL_TOKEN,
                       "remotePorts": {"agent": cls.agent_port, "end2end": free_port()}},
        }

    @classmethod
    def make_scenario(cls):
        s = base_scenario()
        # Per-proxy rate well above what the tests move (a unit the parser refuses would mean 512KB/s).
        s["plans"]["pro"]["limits"]["bandwidth"] = "4096MB"
        s["plans"]["pro"]["limits"].update(cls.plan_limits)
        s["accounts"][0]["agents"]["dev"] = cls.agent_record()
        s["tunnel"] = {"token": TUNNEL_TOKEN, "vhost_http_port": cls.vhost_port}
        return s

    def setUp(self):
        super().setUp()
        self.addCleanup(lambda: self.devstack.admin(
            "PUT", "/agents/%s/dev" % ACCOUNT_EMAIL, self.agent_record()))
        self.login("dev")
        self.proc = self.start()
        wait_until(lambda: self.request("web.test", "/")[0] == 200, 60, "the web endpoint")

    def start(self):
        env = dict(os.environ)
        env.update(self.devstack.client_env())
        env.update({"PORTHOP_BASE_DOMAIN": "1", "PORTHOP_TEST_REPORT_INTERVAL": "1s",
                    "PORTHOP_TEST_REPORT_QUIET": "0s", "HOME": self.home.path})
        env.update(self.agent_env)
        # Freed memory goes back at once, so the resident size shows what the agent holds.
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4").lstrip(":")
        self.log_path = os.path.join(self.home.path, "start.log")
        proc = subprocess.Popen([PORTHOP, "start"], env=env, stdout=open(self.log_path, "w"),
                                stderr=subprocess.STDOUT)

        return stop_at_cleanup(self, proc)

    def reload(self, endpoints):
        """Gives the console the agent record with `endpoints` and has the agent reload it."""
        self.devstack.admin("PUT", "/agents/%s/dev" % ACCOUNT_EMAIL,
                            self.agent_record(endpoints))
        conn = http.client.HTTPSConnection("127.0.0.1", self.agent_port, timeout=30,
                                           context=ssl._create_unverified_context())
        conn.request("GET", "/api/reload?access_token=" + API_TOKEN)
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def request(self, host, path, method="GET", body=None, headers=None, source="127.0.0.1"):
        """(status, headers, body) of one request through the virtual-host port."""
        return http_request(self.vhost_port, host, path, method, body, headers, source)

    def seen(self, host, path, headers=None):
        status, _, body = self.request(host, path, headers=headers)
        self.assertEqual(status, 200, body)
        return json.loads(body)


class EndpointsTest(GatewayTestBase):
    def test_routes_guards_rules_and_local_targets(self):
        seen = self.seen("web.test", "/x?q=1", headers={"X-Forwarded-Host": "evil"})
        self.assertEqual(seen["path"], "/x?q=1")
        self.assertEqual(seen["headers"]["host"], "web.test")
        self.assertEqual(seen["headers"]["x-global-rule"], "g")
        self.assertEqual(seen["headers"]["x-endpoint-rule"], "e")
        self.assertEqual(seen["headers"]["x-both"], "endpoint")
        self.assertEqual(seen["headers"]["x-forwarded-for"], "127.0.0.1")
        self.assertNotIn("x-forwarded-host", seen["headers"])
        status, headers, _ = self.request("web.test", "/")
        self.assertEqual(headers.get("porthop-agent-wan-ip"), "203.0.113.7")

        # Prefix routing on one host: the longer prefix wins, the target path is joined.
        self.assertEqual(self.seen("shared.test", "/api/v1")["path"], "/backend/api/v1")
        self.assertEqual(self.seen("shared.test", "/apix")["path"], "/backend/apix")
        self.assertEqual(self.seen("shared.test", "/other")["path"], "/other")
        # A path outside the endpoint's prefix: the gateway's own 404.
        self.assertEqual(self.request("prefixed.test", "/elsewhere")[0:3:2],
                         (404, b"404 page not found\n"))
        self.assertEqual(self.request("prefixed.test", "/admin/x")[0], 200)
        # A disabled endpoint's host is not served.
        self.assertEqual(self.request("off.test", "/")[0], 404)

        # Guards, and the bypass prefix.
        alice = "Basic " + base64.b64encode(b"alice:s3cret").decode()
        self.assertEqual(self.request("basic.test", "/private")[0], 401)
        self.assertEqual(self.request("basic.test", "/private",
                                      headers={"Authorization": alice})[0], 200)
        self.assertNotIn("authorization", self.seen("basic.test", "/private",
                                                    headers={"Authorization": alice})["headers"])
        self.assertEqual(self.request("basic.test", "/public/x")[0], 200)
        self.assertEqual(self.request("token.test", "/")[0], 401)
        self.assertEqual(self.seen("token.test", "/p?phx-token=tok-42")["path"], "/p")
        self.assertEqual(self.request("token.test", "/", headers={"phx-token": "tok-42"})[0], 200)
        status, headers, body = self.request("page.test", "/")
        self.assertIn(b"<form", body)
        self.assertEqual(self.request("page.test", "/", headers={
            "phx-authentication": base64.b64encode(b"bob:pw").decode(),
            "phx-no-auth-cookie": "true"})[0], 200)
        # OAuth2 proxy: its session passes, anything else gets its sign-in page, which is also
        # served unguarded under its prefix.
        self.assertEqual(self.seen("oauth.test", "/in", headers={
            "Cookie": "_oauth2_proxy=signed-in"})["path"], "/in")
        self.assertEqual(self.request("oauth.test", "/in?a=1")[0:3:2],
                         (200, b"sign in; back to https://oauth.test/in?a=1"))
        self.assertEqual(self.request("oauth.test", "/oauth2/sign_in")[0], 200)
        status, _, body = self.request("broken.test", "/")
        self.assertEqual(status, 500)
        self.assertIn(b"not available", body)

        # A local service that is down.
        self.assertEqual(self.request("down.test", "/")[0:3:2], (502, b""))

        # The index page and the file browser.
        status, _, body = self.request("index.test", "/")
        self.assertEqual(status, 200)
        for name in (b"web", b"basic", b"files", b"https://web.test"):
            self.assertIn(name, body)
        status, _, body = self.request("files.test", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"hello.txt", body)
        self.assertIn(b"sub/", body)
        self.assertEqual(self.request("files.test", "/hello.txt")[0:3:2],
                         (200, b"hello from a file\n"))
        self.assertEqual(self.request("files.test", "/../../etc/passwd")[0], 301)
        self.assertEqual(self.request("files.test", "/missing")[0], 404)

    def test_websockets_through_the_bridge_and_the_reverse_proxy(self):
        # "tcp.test": a local TCP echo service behind the agent's bridge; "web.test": a local web
        # service that answers the upgrade itself, reached through the reverse proxy.
        for host in ("tcp.test", "web.test"):
            sock, status = ws_connect(self.vhost_port, host)
            self.assertIn("101", status, host)
            with sock:
                sent = b""
                for i in range(20):
                    piece = os.urandom(1000 + i * 3000)
                    ws_send(sock, piece)
                    sent += piece
                self.assertEqual(ws_read_payload(sock, len(sent)), sent, host)

    def test_large_bodies_arrive_intact_in_bounded_memory(self):
        blocks = 200
        peak = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    with open("/proc/%d/status" % self.proc.pid) as f:
                        for line in f:
                            if line.startswith("VmRSS:"):
                                peak[0] = max(peak[0], int(line.split()[1]))
                except OSError:
                    pass
                time.sleep(0.05)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.vhost_port, timeout=120)
            conn.request("GET", "/big/%d" % blocks, headers={"Host": "web.test"})
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            digest = hashlib.sha256()
            got = 0
            while True:
                chunk = res.read(1 << 16)
                if not chunk:
                    break
                digest.update(chunk)
                got += len(chunk)
            conn.close()
            self.assertEqual(got, blocks * len(BLOCK))
            self.assertEqual(digest.hexdigest(), hashlib.sha256(BLOCK * blocks).hexdigest())

            def body():
                for _ in range(blocks):
                    yield BLOCK
            conn = http.client.HTTPConnection("127.0.0.1", self.vhost_port, timeout=120)
            conn.request("PUT", "/upload", body=body(),
                         headers={"Host": "web.test",
                                  "Content-Length": str(blocks * len(BLOCK))})
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            self.assertEqual(res.read().decode(), hashlib.sha256(BLOCK * blocks).hexdigest())
            conn.close()
        finally:
            done.set()
            watcher.join()
        # 200 MiB went each way; the agent holds a small, fixed amount per connection.
        self.assertLess(peak[0], 160 * 1024, "peak RSS %d KiB" % peak[0])

    def test_reload_adds_and_removes_endpoints(self):
        endpoints = self.endpoints()
        del endpoints["token"]
        endpoints["fresh"] = dict(endpoints["web"], wan={"subDomain": "", "domain": "fresh.test",
                                                        "prefix": ""})
        self.reload(endpoints)
        wait_until(lambda: self.request("fresh.test", "/")[0] == 200, 60, "the new endpoint")
        wait_until(lambda: self.request("token.test", "/")[0] == 404, 60, "the removed endpoint")
        self.assertEqual(self.request("web.test", "/")[0], 200)


class LimitsTest(GatewayTestBase):
    plan_limits = {"request": 40, "aliveConnection": 3}

    @classmethod
    def endpoints(cls):
        return {"web": {"type": "http", "enabled": True,
                        "wan": {"subDomain": "", "domain": "web.test", "prefix": ""},
                        "lan": {"address": cls.service_url()}}}

    def test_traffic_is_counted_and_limits_apply(self):
        # Counting: the declared upload and the download body, reported to the console.
        before = self.reported()
        upload = os.urandom(300000)
        self.assertEqual(self.request("web.test", "/up", "PUT", upload)[0], 200)
        status, _, body = self.request("web.test", "/big/1")
        self.assertEqual((status, len(body)), (200, len(BLOCK)))

        def counted():
            total_in, total_out = self.reported()
            return (total_in - before[0] >= len(upload) and
                    total_out - before[1] >= len(BLOCK)) and (total_in, total_out)
        total_in, total_out = wait_until(counted, 30, "the traffic report")
        # Only the body bytes of these requests and the few small ones of the set-up.
        self.assertLess(total_in - before[0] - len(upload), 10000)
        self.assertLess(total_out - before[1] - len(BLOCK), 10000)

        # The live-connection limit: with three connections held open, idle, a fourth visitor
        # takes the place of the one idle longest, which is closed.
        held = [socket.create_connection(("127.0.0.1", self.vhost_port), timeout=30)
                for _ in range(3)]
        for s in held:
            s.sendall(b"GET / HTTP/1.1\r\nHost: web.test\r\n\r\n")
            self.assertIn(b"200 OK", s.recv(65536))
        self.assertEqual(self.request("web.test", "/")[0], 200)
        while held[0].recv(65536):  # the rest of its answer, then the end (not a time-out)
            pass
        for s in held:
            s.close()

        # The request limit: 40 a minute for the whole agent, then 429 with the limit.
        statuses = [self.request("web.test", "/")[0] for _ in range(45)]
        self.assertIn(429, statuses)
        status, headers, body = self.request("web.test", "/")
        self.assertEqual((status, body), (429, b"Too Many Requests\n"))
        self.assertEqual(headers["x-ratelimit-limit"], "40")
        self.assertTrue(headers["retry-after"].endswith(" UTC"), headers["retry-after"])

    def reported(self):
        records = [r for r in self.devstack.admin("GET", "/statistics") if r["agent"] == "dev"]
        return (sum(r["totalTrafficIn"] for r in records),
                sum(r["totalTrafficOut"] for r in records))


class BindTestBase(GatewayTestBase):
    """tcp endpoints published through the tunnel, guarded by a token and by basic credentials
    (the vhost port routes by the URL's host: 127.0.0.1 and localhost), for `porthop bind`."""

    @classmethod
    def endpoints(cls):
        echo = "tcp://127.0.0.1:%d" % cls.echo.getsockname()[1]

        def ep(domain, address, **wan):
            w = {"subDomain": "", "domain": domain, "prefix": ""}
            w.update(wan)
            return {"type": "http", "enabled": True, "wan": w, "lan": {"address": address}}
        return {"web": ep("web.test", cls.service_url()),
                "echo-token": ep("127.0.0.1", echo, authEnabled=True, authProviderName="tokens"),
                "echo-basic": ep("localhost", echo, authEnabled=True,
                                 authProviderName="basic-users")}

    def bind(self, host, *login):
        proc = subprocess.Popen([PORTHOP, "bind", "http://%s:%d" % (host, self.vhost_port),
                                 "-l", "127.0.0.1:0", *login],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, HOME=self.home.path))
        stop_at_cleanup(self, proc)
        line = proc.stdout.readline()
        self.assertTrue(line.startswith("tcp service is listening on: 127.0.0.1:"), line)
        return proc, int(line.rsplit(":", 1)[1])

    @staticmethod
    def echo_round(port, payload):
        """Sends `payload` through the bound port and returns what comes back."""
        with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
            sender = threading.Thread(target=c.sendall, args=(payload,))
            sender.start()
            got = bytearray()
            while len(got) < len(payload):
                chunk = c.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
            sender.join(60)
            return bytes(got)



class BindThroughTheTunnelTest(BindTestBase):
    def test_bind_with_each_login_carries_many_connections(self):
        echo_port = self.echo.getsockname()[1]
        # A wrong token: the upgrade is refused and the local connection closed, nothing reaches
        # the service.
        proc, port = self.bind("127.0.0.1", "--token", "wrong")
        with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
            self.assertEqual(c.recv(1), b"")
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        self.assertIn("401", err)
        self.assertNotIn("wrong", err)

        proc, port = self.bind("localhost", "--basic-auth", "-u", "alice", "-p", "s3cret")
        payload = os.urandom(300000)
        self.assertEqual(self.echo_round(port, payload), payload)

        # 50 connections at once, 1 MiB each, through the token-guarded endpoint.
        proc, port = self.bind("127.0.0.1", "--token", "tok-42")
        results = [None] * 50
        payloads = [os.urandom(1 << 20) for _ in results]

        def one(i):
            results[i] = self.echo_round(port, payloads[i])
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(sum(r == p for r, p in zip(results, payloads)), len(payloads))

        # Closing the local side closes the service's side.
        wait_until(lambda: ECHO_OPEN[echo_port] == 0, 30, "the service's connections to close")
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.assertEqual(self.echo_round(port, b"x"), b"x")
        wait_until(lambda: ECHO_OPEN[echo_port] >= 1, 30, "a connection at the service")
        c.close()
        wait_until(lambda: ECHO_OPEN[echo_port] == 0, 30, "the service's side to close")

        # The login page's header login: the "localhost" endpoint moves to the login-page guard.
        endpoints = self.endpoints()
        endpoints["echo-basic"]["wan"]["authProviderName"] = "login-page"
        self.reload(endpoints)
        wait_until(lambda: b"<form" in self.request("localhost", "/ws")[2], 60, "the new guard")
        proc, port = self.bind("localhost", "-u", "bob", "-p", "pw")
        self.assertEqual(self.echo_round(port, payload), payload)


def start_sshd(workdir):
    """A throwaway sshd on a free loopback port (own host key, key-only login); (process, port,
    client key)."""
    host_key, client_key = os.path.join(workdir, "host_key"), os.path.join(workdir, "client_key")
    for key in (host_key, client_key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                       timeout=30, stdin=subprocess.DEVNULL)
    shutil.copyfile(client_key + ".pub", os.path.join(workdir, "authorized_keys"))
    port = free_port()
    config = os.path.join(workdir, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey " + host_key, "PidFile none",
            "AuthorizedKeysFile " + os.path.join(workdir, "authorized_keys"),
            "AuthenticationMethods publickey", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "PermitRootLogin prohibit-password", "UsePAM no",
            "StrictModes no", "PrintMotd no", "LogLevel ERROR", ""]))
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # Debian's privilege-separation dir
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)

    def up():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    wait_until(up, 30, "sshd")
    return proc, port, client_key


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/usr/sbin/sshd"),
                     "needs root and openssh-server (scripts/setup.sh installs it)")
class SshThroughBindTest(BindTestBase):
    """A real protocol through the whole path: ssh → bind → tunnel → agent → sshd."""

    @classmethod
    def setUpClass(cls):
        cls.ssh_dir = tempfile.mkdtemp(prefix="gw-ssh-")
        cls.sshd, cls.sshd_port, cls.client_key = start_sshd(cls.ssh_dir)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.sshd.terminate()
        cls.sshd.wait(30)
        shutil.rmtree(cls.ssh_dir, ignore_errors=True)

    @classmethod
    def endpoints(cls):
        eps = super().endpoints()
        eps["echo-token"]["lan"]["address"] = "tcp://127.0.0.1:%d" % cls.sshd_port
        del eps["echo-basic"]
        return eps

    def test_ssh_runs_a_command_through_bind(self):
        _, port = self.bind("127.0.0.1", "--token", "tok-42")
        r = subprocess.run(["ssh", "-F", "/dev/null", "-i", self.client_key, "-p", str(port),
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "BatchMode=yes", "-o", "ConnectTimeout=30", "root@127.0.0.1",
                            "echo through-the-tunnel; head -c 2000000 /dev/zero | sha256sum"],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        zeros = hashlib.sha256(bytes(2000000)).hexdigest()
        self.assertEqual(r.stdout.split(), ["through-the-tunnel", zeros, "-"])
