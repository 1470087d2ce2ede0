"""End-to-end endpoints: an outside TLS client's session passes the devstack's tunnel server still
encrypted and ends in the agent (certificate files or a self-signed pair), or is forwarded by the
agent, still encrypted, to an external TLS server."""

import hashlib
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from harness import (ACCOUNT_EMAIL, PORTHOP, DevstackTestCase, base_scenario, free_port,
                     stop_at_cleanup, wait_until)

TUNNEL_TOKEN = "server-token"
API_TOKEN = "api-token-e2e2"
SERVER_NAME = "secure.test"
# The tunnel server is found at "127.0.0" + "." + the base domain, so the base domain is "1" and
# the certificate files of the end-to-end endpoints are named after it.
BASE_DOMAIN = "1"
SECRET = b"plaintext-marker-4b1d"  # in the local service's answer only


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = SECRET + b" path=" + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Relay:
    """A TCP relay in front of the devstack's end-to-end port that keeps every byte the tunnel
    server receives from the client and sends back to it (the tunnel server forwards that port's
    connections as raw TCP, so these are the bytes it handles)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.captured = bytearray()
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    self.captured += data
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pump, args=(client, upstream), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client), daemon=True).start()

    def close(self):
        self.listener.close()


def tls_get(port, path="/", server_name=SERVER_NAME):
    """(DER certificate the server presented, raw response) of one GET over TLS to `port`."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the test compares the certificate itself
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname=server_name) as tls:
            der = tls.getpeercert(binary_form=True)
            tls.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                         % (path, server_name)).encode())
            response = b""
            while True:
                try:
                    data = tls.recv(65536)
                except (ssl.SSLError, OSError):
                    break
                if not data:
                    break
                response += data
    return der, response


def try_tls_get(port, path="/"):
    try:
        return tls_get(port, path)
    except (OSError, ssl.SSLError):
        return None


def file_fingerprint(path):
    with open(path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return hashlib.sha256(der).hexdigest()


def make_pair(directory, name, organisation):
    """A self-signed certificate and key written as <name>.crt / <name>.key by the openssl tool."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/O=" + organisation, "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def agent_record(service, endpoints, cert_config, api_token, agent_port, end2end_port):
    """The agent "dev" whose endpoints (name -> (type, domain)) all lead to `service`."""
    local = "http://127.0.0.1:%d" % service.server_address[1]
    return {
        "id": "a1", "name": "dev", "enabled": True, "email": ACCOUNT_EMAIL,
        "endpoints": {name: {"type": kind, "enabled": True,
                             "wan": {"subDomain": "", "domain": domain, "prefix": ""},
                             "lan": {"address": local}}
                      for name, (kind, domain) in endpoints.items()},
        "certConfig": cert_config,
        "agentApi": {"localAddress": "127.0.0.1:0", "accessToken": api_token},
        "server": {"name": "blr-1", "namespace": "e2e", "worker": "127.0.0", "port": 7000,
                   "token": TUNNEL_TOKEN,
                   "remotePorts": {"agent": agent_port, "end2end": end2end_port}},
    }


def start_service():
    """The endpoints' local HTTP service on a free loopback port, served by a thread."""
    service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    service.daemon_threads = True
    threading.Thread(target=service.serve_forever, daemon=True).start()
    return service


class End2EndTest(DevstackTestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = start_service()
        cls.agent_port = free_port()
        cls.end2end_port = free_port()
        cls.vhost_port = free_port()
        cls.scenario = base_scenario()
        cls.scenario["plans"]["pro"]["limits"]["bandwidth"] = "4096MB"
        cls.scenario["accounts"][0]["agents"]["dev"] = cls.agent_record({})
        cls.scenario["tunnel"] = {"token": TUNNEL_TOKEN, "vhost_http_port": cls.vhost_port}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.service.shutdown()

    @classmethod
    def agent_record(cls, cert_config):
        return agent_record(cls.service, {"secure": ("end2end", SERVER_NAME),
                                          "plain": ("http", "plain.test")},
                            cert_config, API_TOKEN, cls.agent_port, cls.end2end_port)

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="e2e-certs-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(lambda: self.devstack.admin(
            "PUT", "/agents/%s/dev" % ACCOUNT_EMAIL, self.agent_record({})))
        self.login("dev")

    def start(self, cert_config):
        self.devstack.admin("PUT", "/agents/%s/dev" % ACCOUNT_EMAIL,
                            self.agent_record(cert_config))
        env = dict(os.environ)
        env.update(self.devstack.client_env())
        env.update({"PORTHOP_BASE_DOMAIN": BASE_DOMAIN, "HOME": self.home.path})
        self.log_path = os.path.join(self.home.path, "start-%d.log" % time.monotonic_ns())
        proc = subprocess.Popen([PORTHOP, "start"], env=env, cwd=self.work,
                                stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        return stop_at_cleanup(self, proc)

    def stop(self, proc):
        proc.send_signal(2)
        proc.wait(30)

    def plain_status(self):
        """Status of a plain HTTP request to the agent's web endpoint (0 when it fails)."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.vhost_port, timeout=30)
        try:
            conn.request("GET", "/", headers={"Host": "plain.test"})
            return conn.getresponse().status
        except (OSError, http.client.HTTPException):
            return 0
        finally:
            conn.close()

    def agent_log(self):
        with open(self.log_path) as f:
            return f.read()

    def test_self_signed_then_supplied_certificate(self):
        cert_dir = os.path.join(self.work, "certs", "e2e")
        proc = self.start({"provider": "ssl", "certDir": cert_dir})
        relay = Relay(self.end2end_port)
        self.addCleanup(relay.close)
        got = wait_until(lambda: try_tls_get(relay.port, "/first"), 60, "the end-to-end endpoint")
        der, response = got
        self.assertTrue(response.startswith(b"HTTP/1.1 200"), response)
        self.assertIn(SECRET + b" path=/first", response)

        # The generated pair: what the client got, owner-only key in an owner-only directory.
        generated = os.path.join(cert_dir, BASE_DOMAIN + "_generated.crt")
        generated_key = os.path.join(cert_dir, BASE_DOMAIN + "_generated.key")
        self.assertEqual(hashlib.sha256(der).hexdigest(), file_fingerprint(generated))
        self.assertEqual(os.stat(generated_key).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(cert_dir).st_mode & 0o777, 0o700)
        with open(generated_key) as f:
            key_text = f.read()
        self.assertIn("BEGIN PRIVATE KEY", key_text)
        # No key material in the agent's log.
        body = key_text.split("-----")[2].strip().splitlines()
        log = self.agent_log()
        self.assertFalse(any(line in log for line in body if len(line) > 16))

        # The tunnel server only ever handled ciphertext.
        with relay.lock:
            captured = bytes(relay.captured)
        self.assertGreater(len(captured), 1000)
        for plain in (SECRET, b"/first", b"HTTP/1.1", b"Host:"):
            self.assertNotIn(plain, captured)

        # The control API lists the directory's files.
        ctx = ssl._create_unverified_context()
        import http.client
        conn = http.client.HTTPSConnection("127.0.0.1", self.agent_port, timeout=30, context=ctx)
        conn.request("GET", "/api/cert?access_token=" + API_TOKEN)
        res = conn.getresponse()
        listed = res.read().decode()
        conn.close()
        self.assertEqual(res.status, 200, listed)
        self.assertIn(BASE_DOMAIN + "_generated.crt", listed)
        self.assertIn(BASE_DOMAIN + "_generated.key", listed)

        # A supplied pair wins over the generated one at the next start; the generated pair stays.
        self.stop(proc)
        supplied, _ = make_pair(cert_dir, BASE_DOMAIN, "supplied")
        self.start({"provider": "ssl", "certDir": cert_dir})
        got = wait_until(lambda: try_tls_get(self.end2end_port, "/second"), 60,
                         "the end-to-end endpoint after the restart")
        der, response = got
        self.assertIn(SECRET + b" path=/second", response)
        self.assertEqual(hashlib.sha256(der).hexdigest(), file_fingerprint(supplied))
        self.assertTrue(os.path.exists(generated))

    def test_unusable_certificate_is_reported_with_its_path(self):
        cert_dir = os.path.join(self.work, "broken")
        os.makedirs(cert_dir)
        with open(os.path.join(cert_dir, BASE_DOMAIN + ".crt"), "w") as f:
            f.write("not a certificate\n")
        make_pair(self.work, "spare", "spare")
        shutil.copy(os.path.join(self.work, "spare.key"),
                    os.path.join(cert_dir, BASE_DOMAIN + ".key"))
        self.start({"provider": "ssl", "certDir": cert_dir})
        bad = os.path.join(cert_dir, BASE_DOMAIN + ".crt")
        wait_until(lambda: bad in self.agent_log(), 60, "the certificate error in the log")
        log = self.agent_log()
        self.assertIn("error on getting end2end ssl certificate", log)
        self.assertNotIn("PRIVATE KEY", log)
        self.assertIsNone(try_tls_get(self.end2end_port))
        # Only the end-to-end proxy is down: the web endpoint serves.
        wait_until(lambda: self.plain_status() == 200, 60, "the web endpoint")

        # A repaired directory takes effect when the proxy is started again (30 s later), without
        # restarting the agent.
        supplied, _ = make_pair(self.work, "fixed", "fixed")
        shutil.copy(supplied, bad)
        shutil.copy(os.path.join(self.work, "fixed.key"),
                    os.path.join(cert_dir, BASE_DOMAIN + ".key"))
        der, response = wait_until(lambda: try_tls_get(self.end2end_port), 90,
                                   "the end-to-end endpoint after the repair", interval=1)
        self.assertIn(SECRET, response)
        self.assertEqual(hashlib.sha256(der).hexdigest(), file_fingerprint(bad))

    def test_external_tls_server(self):
        cert, key = make_pair(self.work, "external", "external server")
        port = free_port()
        server = subprocess.Popen(
            ["openssl", "s_server", "-www", "-accept", "127.0.0.1:%d" % port, "-cert", cert,
             "-key", key, "-quiet"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stop_at_cleanup(self, server, grace=5)

        def direct():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5):
                    return True
            except OSError:
                return False
        wait_until(direct, 30, "openssl s_server")

        self.start({"provider": "external", "address": "https://127.0.0.1:%d/ignored" % port})
        relay = Relay(self.end2end_port)
        self.addCleanup(relay.close)
        got = wait_until(lambda: try_tls_get(relay.port), 60, "the external end-to-end endpoint")
        der, response = got
        self.assertEqual(hashlib.sha256(der).hexdigest(), file_fingerprint(cert))
        self.assertTrue(response.startswith(b"HTTP/1.0 200 ok"), response[:200])
        with relay.lock:
            captured = bytes(relay.captured)
        self.assertNotIn(b"HTTP/1.0 200", captured)
        self.assertNotIn(b"GET / HTTP", captured)


if __name__ == "__main__":
    import unittest
    unittest.main()
