"""End-to-end certificates from an ACME authority: pebble (an RFC 8555 test server with its own CA)
validates the agent's names with TLS-ALPN-01 through the devstack's end-to-end port, the agent
serves the certificate it obtained, keeps it in its cache across restarts, and reports an order
the authority refuses."""

import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

from harness import (ACCOUNT_EMAIL, PORTHOP, DevstackTestCase, base_scenario, free_port,
                     stop_at_cleanup, wait_until)
from test_end2end import (BASE_DOMAIN, SECRET, TUNNEL_TOKEN, Relay, agent_record, start_service,
                          tls_get)

GOOD = "secure.test"
REFUSED = "refused.test"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class Pebble:
    """pebble on loopback with its fake DNS (pebble-challtestsrv): every name resolves to
    127.0.0.1, where the TLS-ALPN-01 validation reaches `tls_port`."""

    def __init__(self, test, work, tls_port):
        self.work = work
        self.cert = os.path.join(work, "pebble.crt")
        key = os.path.join(work, "pebble.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-subj", "/CN=pebble test API",
                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", self.cert)
        dns_port, self.dns_admin_port = free_port(), free_port()
        self.port, self.admin_port = free_port(), free_port()
        dns = subprocess.Popen(
            ["pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
             "-dns01", "127.0.0.1:%d" % dns_port, "-http01", "", "-https01", "", "-tlsalpn01", "",
             "-management", "127.0.0.1:%d" % self.dns_admin_port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stop_at_cleanup(test, dns, grace=5)
        config = os.path.join(work, "pebble.json")
        with open(config, "w") as f:
            json.dump({"pebble": {
                "listenAddress": "127.0.0.1:%d" % self.port,
                "managementListenAddress": "127.0.0.1:%d" % self.admin_port,
                "certificate": self.cert, "privateKey": key,
                "httpPort": free_port(), "tlsPort": tls_port,
                "ocspResponderURL": "", "externalAccountBindingRequired": False}}, f)
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1")
        self.log_path = os.path.join(work, "pebble.log")
        proc = subprocess.Popen(["pebble", "-config", config, "-dnsserver",
                                 "127.0.0.1:%d" % dns_port],
                                env=env, stdout=open(self.log_path, "w"),
                                stderr=subprocess.STDOUT)
        stop_at_cleanup(test, proc, grace=5)
        self.ssl = ssl.create_default_context(cafile=self.cert)
        wait_until(lambda: self._get(self.directory) is not None, 60, "pebble")
        wait_until(lambda: self._dns_ready(), 60, "pebble-challtestsrv")

    @property
    def directory(self):
        return "https://127.0.0.1:%d/dir" % self.port

    def _get(self, url):
        try:
            with urllib.request.urlopen(url, context=self.ssl, timeout=10) as r:
                return r.read()
        except OSError:
            return None

    def _dns_ready(self):
        try:
            socket.create_connection(("127.0.0.1", self.dns_admin_port), timeout=5).close()
            return True
        except OSError:
            return False

    def add_a(self, host, address):
        body = json.dumps({"host": host, "addresses": [address]}).encode()
        urllib.request.urlopen(urllib.request.Request(
            "http://127.0.0.1:%d/add-a" % self.dns_admin_port, data=body, method="POST"),
            timeout=10).read()

    def root(self):
        return self._get("https://127.0.0.1:%d/roots/0" % self.admin_port).decode()

    def log(self):
        with open(self.log_path) as f:
            return f.read()


def try_tls_get(port, name, path="/"):
    try:
        return tls_get(port, path, server_name=name)
    except (OSError, ssl.SSLError):
        return None


def leaf_fingerprint(pem_text):
    """SHA-256 of the first certificate of a PEM text."""
    start = pem_text.index("-----BEGIN CERTIFICATE-----")
    end = pem_text.index("-----END CERTIFICATE-----", start) + len("-----END CERTIFICATE-----")
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem_text[start:end])).hexdigest()


class AcmeTest(DevstackTestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = start_service()
        cls.agent_port = free_port()
        cls.end2end_port = free_port()
        cls.scenario = base_scenario()
        cls.scenario["plans"]["pro"]["limits"]["bandwidth"] = "4096MB"
        cls.scenario["tunnel"] = {"token": TUNNEL_TOKEN}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.service.shutdown()

    def agent_record(self, cert_config):
        return agent_record(self.service, {"secure": ("end2end", GOOD),
                                           "refused": ("end2end", REFUSED)},
                            cert_config, "api-token-acme", self.agent_port, self.end2end_port)

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="e2e-acme-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.login("dev")
        self.pebble = Pebble(self, self.work, self.end2end_port)
        # The agent trusts the devstack's CA (console, tunnel) and pebble's API certificate.
        self.trust = os.path.join(self.work, "trust.pem")
        with open(self.trust, "w") as out:
            for path in (self.devstack.env["SSL_CERT_FILE"], self.pebble.cert):
                with open(path) as f:
                    out.write(f.read())

    def start(self, cert_config):
        self.devstack.admin("PUT", "/agents/%s/dev" % ACCOUNT_EMAIL,
                            self.agent_record(cert_config))
        env = dict(os.environ)
        env.update(self.devstack.client_env())
        env.update({"PORTHOP_BASE_DOMAIN": BASE_DOMAIN, "HOME": self.home.path,
                    "SSL_CERT_FILE": self.trust})
        self.log_path = os.path.join(self.home.path, "start-%d.log" % time.monotonic_ns())
        proc = subprocess.Popen([PORTHOP, "start"], env=env, cwd=self.work,
                                stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        return stop_at_cleanup(self, proc)

    def agent_log(self):
        with open(self.log_path) as f:
            return f.read()

    def test_certificate_obtained_served_cached_and_refused(self):
        # The refused name resolves where nothing listens: its validation cannot succeed.
        self.pebble.add_a(REFUSED, "127.0.0.9")
        cache = os.path.join(self.work, "acme-cache")
        cert_config = {"provider": "acme", "certDir": cache, "email": "ops@example.test",
                       "directory": self.pebble.directory}
        proc = self.start(cert_config)
        relay = Relay(self.end2end_port)
        self.addCleanup(relay.close)

        # The first handshake for the name waits for the order; then the page is served.
        der, response = wait_until(lambda: try_tls_get(relay.port, GOOD, "/first"), 120,
                                   "a certificate from pebble", interval=0.5)
        self.assertTrue(response.startswith(b"HTTP/1.1 200"), response[:200])
        self.assertIn(SECRET + b" path=/first", response)
        served = hashlib.sha256(der).hexdigest()

        # A client that trusts pebble's root, and nothing else, verifies it for the name.
        ctx = ssl.create_default_context(cadata=self.pebble.root())
        with socket.create_connection(("127.0.0.1", self.end2end_port), timeout=30) as raw:
            with ctx.wrap_socket(raw, server_hostname=GOOD) as tls:
                self.assertEqual(tls.selected_alpn_protocol(), None)
                self.assertEqual(hashlib.sha256(tls.getpeercert(True)).hexdigest(), served)

        # The cache: the served certificate with its key, owner-only, and the account key.
        cached_path = os.path.join(cache, GOOD + ".acme.pem")
        with open(cached_path) as f:
            cached = f.read()
        self.assertEqual(leaf_fingerprint(cached), served)
        self.assertEqual(os.stat(cached_path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.join(cache, "acme_account.key")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o700)
        key_lines = cached.split("-----")[2].strip().splitlines()
        log = self.agent_log()
        self.assertFalse(any(line in log for line in key_lines if len(line) > 16))

        # The tunnel server only ever handled ciphertext.
        with relay.lock:
            captured = bytes(relay.captured)
        for plain in (SECRET, b"/first", b"Host:"):
            self.assertNotIn(plain, captured)

        # A name that is not one of the agent's endpoints gets no certificate and no order.
        self.assertIsNone(try_tls_get(self.end2end_port, "stranger.test"))
        # An order the authority refuses: the handshake fails and the reason is logged.
        self.assertIsNone(try_tls_get(self.end2end_port, REFUSED))
        wait_until(lambda: "acme: authorization for %s" % REFUSED in self.agent_log(), 60,
                   "the refused order in the log")
        self.assertNotIn("stranger.test", self.agent_log())
        # Right after, no second order: the handshake fails at once.
        self.assertIsNone(try_tls_get(self.end2end_port, REFUSED))
        self.assertEqual(self.agent_log().count("acme: authorization for %s" % REFUSED), 1)

        # After a restart the certificate comes from the cache: the same one, without an order.
        proc.send_signal(2)
        proc.wait(30)
        orders_before = self.pebble.log().count("POST /order-plz")
        self.start(cert_config)
        der, response = wait_until(lambda: try_tls_get(self.end2end_port, GOOD, "/second"), 60,
                                   "the cached certificate after the restart", interval=0.5)
        self.assertIn(SECRET + b" path=/second", response)
        self.assertEqual(hashlib.sha256(der).hexdigest(), served)
        self.assertEqual(self.pebble.log().count("POST /order-plz"), orders_before)


if __name__ == "__main__":
    import unittest
    unittest.main()
