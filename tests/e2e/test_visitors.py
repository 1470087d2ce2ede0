"""Idle, slow and hostile visitors through the devstack: none of them keeps another visitor out,
holds the agent's connection slots or uses up the plan's request budget."""

import re
import socket
import threading
import time
import unittest

from harness import wait_until
from test_gateway import GatewayTestBase

TIMEOUT = 30  # seconds; bounds every socket wait of these tests
# Every time bound of the agent's gateway, shortened for the test (head, keep-alive, body pace,
# writes to visitors and to the local service).
BOUND = "2s"


class SilentService:
    """A local service that accepts connections and never reads or answers; or, with `early`,
    answers each request head with 413 at once and closes without reading the body."""

    def __init__(self, early=None):
        self.early = early
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.early:
                threading.Thread(target=self._answer, args=(conn,), daemon=True).start()
            else:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                self.held.append(conn)

    def _answer(self, conn):
        with conn:
            head = b""
            conn.settimeout(TIMEOUT)
            while b"\r\n\r\n" not in head:
                data = conn.recv(1)
                if not data:
                    return
                head += data
            conn.sendall(self.early)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def connect(port, source="127.0.0.1"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                    source_address=(source, 0))
    return sock


def read_response(sock):
    """(status, head, body) of one response with a Content-Length; (0, b"", b"") when the
    connection ends first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, b"", b""
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        want = int(m.group(1)) if m else 0
        while len(body) < want:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(head.split(b" ")[1]), head, body
    except (ConnectionError, socket.timeout):
        return 0, b"", b""


def read_to_end(sock):
    """Everything until the connection ends (a reset ends it too); a wait past the socket's
    time-out raises socket.timeout."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionError:
        return data


class VisitorTestBase(GatewayTestBase):
    agent_env = {"PORTHOP_TEST_VISITOR_TIMEOUT": BOUND}

    @classmethod
    def setUpClass(cls):
        cls.silent = SilentService()
        cls.early = SilentService(early=b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n"
                                        b"Connection: close\r\n\r\ntoo large")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.silent.close()
        cls.early.close()

    @classmethod
    def endpoints(cls):
        def web(domain, address, **wan):
            w = {"subDomain": "", "domain": domain, "prefix": ""}
            w.update(wan)
            return {"type": "http", "enabled": True, "wan": w, "lan": {"address": address}}
        return {
            "web": web("web.test", cls.service_url()),
            "token": web("token.test", cls.service_url(), authEnabled=True,
                         authProviderName="tokens"),
            "silent": web("silent.test", "http://127.0.0.1:%d" % cls.silent.port),
            "early": web("early.test", "http://127.0.0.1:%d" % cls.early.port),
        }

    def get(self, host, path="/", headers=None, source="127.0.0.1"):
        """(status, headers, body) of one GET on a connection of its own."""
        return self.request(host, path, headers=headers, source=source)


class HoggingVisitorsTest(VisitorTestBase):
    plan_limits = {"aliveConnection": 6, "connection": 100000, "request": 100000}
    # Bounds longer than the test: slots come free by eviction, not by a time-out.
    agent_env = {"PORTHOP_TEST_VISITOR_TIMEOUT": "60s"}

    def test_idle_slow_and_refused_connections_do_not_keep_visitors_out(self):
        hogs = []
        # Refused by the guard, then left open.
        for _ in range(2):
            s = connect(self.vhost_port)
            s.sendall(b"GET / HTTP/1.1\r\nHost: token.test\r\n\r\n")
            self.assertEqual(read_response(s)[0], 401)
            hogs.append(s)
        # Answered, then the next head trickles in a byte at a time.
        stop = threading.Event()
        for _ in range(2):
            s = connect(self.vhost_port)
            s.sendall(b"GET / HTTP/1.1\r\nHost: web.test\r\n\r\n")
            self.assertEqual(read_response(s)[0], 200)
            threading.Thread(target=self.trickle, args=(s, b"GET / HTTP/1.1\r\nHost: web.test\r\n"
                                                            + b"X-Pad: " + b"a" * 200, stop),
                             daemon=True).start()
            hogs.append(s)
        # A body trickling in (busy: this one keeps its slot).
        s = connect(self.vhost_port)
        s.sendall(b"PUT /up HTTP/1.1\r\nHost: web.test\r\nContent-Length: 1000\r\n\r\n")
        threading.Thread(target=self.trickle, args=(s, b"z" * 1000, stop), daemon=True).start()
        hogs.append(s)
        # Answered and idle.
        for _ in range(1):
            s = connect(self.vhost_port)
            s.sendall(b"GET / HTTP/1.1\r\nHost: web.test\r\n\r\n")
            self.assertEqual(read_response(s)[0], 200)
            hogs.append(s)
        self.addCleanup(stop.set)
        self.addCleanup(lambda: [s.close() for s in hogs])

        # Every slot is held, yet a visitor with the token is served, again and again.
        for i in range(8):
            status, _, _ = self.get("token.test", "/", {"phx-token": "tok-42"})
            self.assertEqual(status, 200, "visitor %d" % i)

    def test_busy_slots_refuse_with_an_answer_and_leaving_visitors_free_theirs(self):
        # Six requests the local service never answers hold every slot, busy.
        held = []
        for _ in range(6):
            s = connect(self.vhost_port)
            s.sendall(b"GET /wait HTTP/1.1\r\nHost: silent.test\r\n\r\n")
            held.append(s)
        def refused():
            status, headers, body = self.get("web.test")
            return status == 503 and (headers, body)
        headers, body = wait_until(refused, TIMEOUT, "a refusal with an answer")
        self.assertEqual(body, b"too many connections, try again later\n")
        self.assertGreaterEqual(int(headers["retry-after"]), 1)
        # The waiting visitors leave: their exchanges end and the slots are free at once (the
        # service would keep them waiting for minutes).
        for s in held:
            s.close()
        wait_until(lambda: self.get("web.test")[0] == 200, 10, "a free slot")

    def trickle(self, sock, data, stop):
        for b in data:
            if stop.wait(0.3):
                return
            try:
                sock.sendall(bytes([b]))
            except OSError:
                return


class StalledServiceTest(VisitorTestBase):
    plan_limits = {"aliveConnection": 4, "connection": 100000, "request": 100000}

    def test_a_service_that_stops_reading_or_a_visitor_that_leaves_holds_nothing(self):
        block = b"x" * (1 << 20)

        def send(s):
            try:
                s.sendall(b"PUT /up HTTP/1.1\r\nHost: silent.test\r\nContent-Length: %d\r\n\r\n"
                          % (30 * len(block)))
                for _ in range(30):
                    s.sendall(block)
            except OSError:
                pass

        def upload(give_up_after):
            """'ended' when the agent ended the exchange, 'gave up' when the visitor did."""
            s = connect(self.vhost_port)
            s.settimeout(give_up_after)
            sender = threading.Thread(target=send, args=(s,), daemon=True)
            sender.start()
            try:
                read_to_end(s)  # a 502, or the connection cut while the visitor still sends
                return "ended"
            except socket.timeout:
                return "gave up"
            finally:
                s.close()
                sender.join(TIMEOUT)
        # Four uploads into a service that never reads, as many as the slots: two visitors wait
        # (the stalled write to the service ends their exchanges), two give up early.
        results = []
        threads = [threading.Thread(target=lambda t=t: results.append(upload(t)))
                   for t in (TIMEOUT, TIMEOUT, 1, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(2 * TIMEOUT)
        self.assertEqual(results.count("ended"), 2, results)
        wait_until(lambda: self.get("web.test")[0] == 200, 10, "the slots back")

        # Downloads left half-way free their slots too.
        for _ in range(4):
            s = connect(self.vhost_port)
            s.sendall(b"GET /big/300 HTTP/1.1\r\nHost: web.test\r\n\r\n")
            s.recv(65536)
            s.close()
        wait_until(lambda: self.get("web.test")[0] == 200, 10, "the slots back after downloads")

    def test_an_early_answer_reaches_the_visitor(self):
        s = connect(self.vhost_port)
        self.addCleanup(s.close)
        s.sendall(b"PUT /up HTTP/1.1\r\nHost: early.test\r\nContent-Length: 10000000\r\n\r\n")
        s.sendall(b"y" * 65536)
        status, _, body = read_response(s)
        self.assertEqual((status, body), (413, b"too large"))


class UpgradeAndGuessingTest(VisitorTestBase):
    plan_limits = {"request": 50, "aliveConnection": 50, "connection": 100000}

    def test_no_request_is_read_after_an_upgrade_that_did_not_happen(self):
        s = connect(self.vhost_port)
        self.addCleanup(s.close)
        # The service does not switch; the edge relays what follows raw, so anything in it is the
        # visitor's own making, a forged client address included.
        s.sendall(b"GET /first HTTP/1.1\r\nHost: web.test\r\nConnection: Upgrade\r\n"
                  b"Upgrade: something-else\r\n\r\n"
                  b"GET /second HTTP/1.1\r\nHost: web.test\r\nX-Real-Ip: 6.6.6.6\r\n\r\n")
        s.settimeout(10)
        data = read_to_end(s)  # the agent ends the connection after the answer
        self.assertEqual(data.count(b"HTTP/1.1 200"), 1, data)
        self.assertNotIn(b"6.6.6.6", data)
        self.assertNotIn(b"/second", data)

    def test_guessing_visitors_neither_get_far_nor_use_up_the_budget(self):
        # The plan takes 50 requests a minute. A guesser (127.0.0.2) and a crowd without any
        # token (127.0.0.3) send far more; the token holder (127.0.0.1) is still served.
        guesses = [self.get("token.test", "/", {"phx-token": "guess-%d" % i}, "127.0.0.2")
                   for i in range(60)]
        statuses = [g[0] for g in guesses]
        self.assertEqual(statuses[:10], [401] * 10)
        self.assertEqual(set(statuses[10:]), {429}, statuses)
        self.assertGreaterEqual(int(guesses[-1][1]["retry-after"]), 1)
        # Without a token: refused, never counted as guesses, never drawing on the budget.
        nobody = [self.get("token.test", "/", source="127.0.0.3")[0] for _ in range(80)]
        self.assertEqual(set(nobody), {401})
        for i in range(20):
            self.assertEqual(self.get("token.test", "/", {"phx-token": "tok-42"})[0], 200, i)


if __name__ == "__main__":
    unittest.main()
