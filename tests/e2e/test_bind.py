"""`porthop bind`: command-line errors, and real runs against a small WebSocket endpoint on
loopback (RFC 6455 server side, written here) that records the upgrade and echoes the frames."""

import base64
import hashlib
import os
import re
import selectors
import socket
import subprocess
import threading
import unittest

from harness import PORTHOP, Home, run_porthop

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TIMEOUT = 20  # seconds; bounds every wait of these tests


class WsEndpoint:
    """Answers every upgrade with `status`; with 101 echoes each data frame as a binary frame
    and records (opcode, masked, payload)."""

    def __init__(self, status=101):
        self.status = status
        self.requests = []  # (request line, {lower-case name: value})
        self.frames = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(TIMEOUT)
        try:
            with conn:
                reader = _Reader(conn)
                head = reader.until(b"\r\n\r\n").decode()
                lines = head.split("\r\n")
                headers = {}
                for line in lines[1:]:
                    if line:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                self.requests.append((lines[0], headers))
                if self.status != 101:
                    conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                    return
                accept = base64.b64encode(hashlib.sha1(
                    (headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
                conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n"
                              % accept).encode())
                while True:
                    opcode, masked, payload = reader.frame()
                    if opcode == 8:
                        conn.sendall(_frame(8, payload[:2]))
                        return
                    self.frames.append((opcode, masked, payload))
                    conn.sendall(_frame(2, payload))
        except (OSError, ConnectionError):
            return


class _Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def _more(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk

    def exact(self, n):
        while len(self.buf) < n:
            self._more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def until(self, marker):
        while marker not in self.buf:
            self._more()
        out, _, self.buf = self.buf.partition(marker)
        return out

    def frame(self):
        b0, b1 = self.exact(2)
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(self.exact(2), "big")
        elif length == 127:
            length = int.from_bytes(self.exact(8), "big")
        mask = self.exact(4) if b1 & 0x80 else None
        payload = self.exact(length)
        if mask:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        return b0 & 0x0F, mask is not None, payload


def _frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


class BindCommandLineTest(unittest.TestCase):

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def test_errors(self):
        cases = [
            (["bind"], "", "Error: accepts 1 arg(s), received 0"),
            (["bind", "https://a.example", "https://b.example"], "",
             "Error: accepts 1 arg(s), received 2"),
            (["bind", "http://[::1"], "", 'error: parse "http://[::1": invalid URL\n'),
            (["bind", "https://a.example", "-l", "no-port"],
             "listen tcp: address no-port: missing port in address\n",
             "error on starting local tcp-websocket bridge server, error:listen tcp: "
             "address no-port: missing port in address\n"),
        ]
        for args, stdout, stderr_start in cases:
            with self.subTest(args=args):
                r = run_porthop(args, self.home)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, stdout)
                self.assertTrue(r.stderr.startswith(stderr_start), r.stderr)

    def test_help_names_the_flags(self):
        r = run_porthop(["bind", "--help"], self.home)
        self.assertEqual(r.returncode, 0)
        for text in ("Binds a remote tcp port (via url) into to the localhost",
                     "--local-address", "--token-key", "--basic-auth", "--insecure",
                     "porthop bind https://"):
            self.assertIn(text, r.stdout)


class BindRunTest(unittest.TestCase):
    """A running `porthop bind` against WsEndpoint."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def start_bind(self, *args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home.path,
               "TZ": "UTC"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        proc = subprocess.Popen([PORTHOP, "bind", "-l", "127.0.0.1:0"] + list(args), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, proc)
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            self.assertTrue(sel.select(TIMEOUT), "bind printed nothing")
        line = proc.stdout.readline()
        m = re.fullmatch(r"tcp service is listening on: 127\.0\.0\.1:(\d+)\n", line)
        self.assertIsNotNone(m, line)
        self.assertNotEqual(int(m.group(1)), 0)
        return proc, int(m.group(1))

    @staticmethod
    def stop(proc):
        """Ends the run as a user would (SIGTERM); returns (stdout rest, stderr)."""
        if proc.poll() is None:
            proc.terminate()
        try:
            return proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.communicate()

    def test_bytes_travel_both_ways_with_token_and_origin(self):
        endpoint = WsEndpoint()
        self.addCleanup(endpoint.close)
        proc, port = self.start_bind("http://127.0.0.1:%d" % endpoint.port, "--token", "T0k",
                                     "--token-key", "my-key")
        payload = os.urandom(200 * 1024)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
            sender = threading.Thread(target=c.sendall, args=(payload,))
            sender.start()
            got = b""
            while len(got) < len(payload):
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
            sender.join(TIMEOUT)
        self.assertEqual(got, payload)
        line, headers = endpoint.requests[0]
        self.assertEqual(line, "GET /ws HTTP/1.1")
        self.assertEqual(headers["host"], "127.0.0.1:%d" % endpoint.port)
        self.assertEqual(headers["origin"], "ws://127.0.0.1:%d/ws" % endpoint.port)
        self.assertEqual(headers["my-key"], "T0k")
        self.assertTrue(all(op == 1 and masked for op, masked, _ in endpoint.frames))
        _, stderr = self.stop(proc)
        self.assertEqual(stderr, "")

    def test_refused_upgrade_closes_the_local_connection_and_keeps_the_password_out(self):
        endpoint = WsEndpoint(status=401)
        self.addCleanup(endpoint.close)
        proc, port = self.start_bind("http://127.0.0.1:%d" % endpoint.port, "-u", "admin",
                                     "-p", "hunter2-secret")
        for _ in range(2):  # the listener outlives a failed connection
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as c:
                self.assertEqual(c.recv(1), b"")
        _, stderr = self.stop(proc)
        expected = ("[ws2tcp][info] new tcp peer failed: failed to create ws connection: "
                    "websocket: bad handshake with 127.0.0.1:%d: unexpected status 401 "
                    "Unauthorized" % endpoint.port)
        self.assertEqual(stderr.count(expected), 2, stderr)
        credentials = base64.b64encode(b"admin:hunter2-secret").decode()
        _, headers = endpoint.requests[0]
        self.assertEqual(headers["phx-authentication"], credentials)
        self.assertEqual(headers["phx-no-auth-cookie"], "true")
        self.assertNotIn("hunter2-secret", stderr)
        self.assertNotIn(credentials, stderr)


if __name__ == "__main__":
    unittest.main()
