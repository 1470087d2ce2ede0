#!/usr/bin/python3
"""End-to-end TLS benchmark: new TLS connections per second and 1 MiB transfers through an
end-to-end endpoint (TLS ends in the agent), beside the same against `openssl s_server` direct,
in one run.

Paths (both serve the same two files with the same certificate, a self-signed RSA 2048 pair the
agent generated; the client does the same work on both):
  s_server  client -> openssl s_server -WWW (one process, one connection at a time)
  porthop   client -> devstack tunnel server, end-to-end port (raw TCP, still encrypted) -> TLS +
            yamux -> `porthop start` (TLS ends here; endpoint gateway) -> local nginx origin

Every connection is new: one TLS handshake (full, no session resumption), one
"GET <file>" with Connection: close, the whole answer read until the server closes. Loads, each
--duration seconds per path: the small file (handshakes/s) and the 1 MiB file (transfers/s and
MB/s = 10^6 bytes/s), on 1 client process and on --clients client processes. Latency is per
connection, connect to last byte. CPU is user + system time of the path's processes per
connection.

It builds and installs nothing: it needs openssl, nginx (Debian: nginx-light), PyYAML and Release
binaries of porthop and porthop-devstack (see bench/README.md). Everything listens on 127.0.0.1
and is stopped and removed at the end, also on failure or Ctrl-C.

Usage: /usr/bin/python3 bench/tls_bench.py [--json out.json] [--duration 5] [--clients 4]
"""

import argparse
import datetime
import multiprocessing
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time

from benchlib import free_port, log, machine, percentile, run_and_report, wait_until
from gateway_bench import (BIG_BYTES, BIG_PATH, REPO, SMALL_PATH, PorthopAgent, agent_record,
                           cpu_of, start_origin)

HOST = "secure.test"
PATHS = ("s_server", "porthop")
LOADS = ("small_1", "small_many", "big_1", "big_many")


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # both paths present the same self-signed certificate
    return ctx


def request(port, path, ctx=None):
    """One new TLS connection (full handshake: no session is reused): (bytes of the answer,
    seconds from connect to the last byte)."""
    ctx = ctx or client_context()
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with ctx.wrap_socket(raw, server_hostname=HOST) as tls:
            tls.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                         % (path, HOST)).encode())
            got = 0
            while True:
                try:
                    data = tls.recv(262144)
                except ssl.SSLZeroReturnError:
                    break
                except (ssl.SSLError, OSError):
                    break
                if not data:
                    break
                got += len(data)
    return got, time.perf_counter() - start


def client_loop(port, path, seconds, out):
    latencies, bytes_total, failures = [], 0, 0
    ctx = client_context()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            got, took = request(port, path, ctx)
        except OSError:
            failures += 1
            continue
        latencies.append(took)
        bytes_total += got
    out.put((latencies, bytes_total, failures))


def measure(port, path, clients, seconds, groups, body_bytes):
    before = cpu_of(groups)
    queue = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=client_loop, args=(port, path, seconds, queue))
               for _ in range(clients)]
    started = time.monotonic()
    for w in workers:
        w.start()
    results = [queue.get(timeout=seconds + 120) for _ in workers]
    for w in workers:
        w.join(30)
    elapsed = time.monotonic() - started
    after = cpu_of(groups)
    latencies = sorted(x for r in results for x in r[0])
    total_bytes = sum(r[1] for r in results)
    failures = sum(r[2] for r in results)
    n = len(latencies)
    out = {"clients": clients, "seconds": round(elapsed, 3), "connections": n,
           "conn_s": round(n / elapsed, 1) if elapsed else 0,
           "mb_s": round(total_bytes / elapsed / 1e6, 1) if elapsed else 0,
           "p50_ms": round(percentile(latencies, 50) * 1000, 3) if n else None,
           "p99_ms": round(percentile(latencies, 99) * 1000, 3) if n else None}
    if failures:
        out["failures"] = failures
    if n and total_bytes < n * body_bytes:
        out["short_answers"] = True
    cpu = {name: after[name] - before[name] for name in groups}
    out["cpu_s"] = {name: round(v, 3) for name, v in cpu.items()}
    if n:
        out["cpu_ms_per_conn"] = round(sum(cpu.values()) * 1000 / n, 3)
    return out


class PorthopPath(PorthopAgent):
    """The agent with one end-to-end endpoint in front of the origin."""

    def __init__(self, procs, porthop, devstack_bin, origin_port):
        self.port = free_port()
        cert_dir = os.path.join(procs.tempdir("tls-bench-certs-"), "certs")
        record = agent_record(origin_port, free_port(), self.port, kind="end2end", host=HOST,
                              cert_config={"provider": "ssl", "certDir": cert_dir})
        super().__init__(procs, porthop, devstack_bin, record, "tls-bench-")

        def probe():
            try:
                return request(self.port, SMALL_PATH)[0] > 0
            except OSError:
                return False
        self.wait_up(probe, "the end-to-end endpoint through porthop")
        # The pair the agent generated ("<base domain>_generated.*", base domain "1").
        self.cert = os.path.join(cert_dir, "1_generated.crt")
        self.key = os.path.join(cert_dir, "1_generated.key")


def start_s_server(procs, root, cert, key):
    port = free_port()
    proc = procs.start(["openssl", "s_server", "-WWW", "-accept", "127.0.0.1:%d" % port,
                        "-cert", cert, "-key", key, "-quiet", "-naccept", "100000000"],
                       cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def up():
        try:
            return request(port, SMALL_PATH)[0] > 0
        except OSError:
            return False
    wait_until(up, 30, "openssl s_server")
    return port, proc


def run(args, procs):
    results = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "machine": machine("the clients, the origin and every process of every path "
                                  "share these cpus"),
               "settings": {"duration_s": args.duration, "clients": args.clients,
                            "small_bytes": args.small_bytes, "host": HOST},
               "paths": {}}
    origin = start_origin(procs, 1, args.small_bytes)
    root = os.path.join(origin.dir, "www")
    ph = PorthopPath(procs, args.porthop, args.devstack, origin.port)
    log("porthop: end-to-end port %d, agent pid %d" % (ph.port, ph.proc.pid))
    s_port, s_proc = start_s_server(procs, root, ph.cert, ph.key)
    log("openssl s_server on port %d" % s_port)
    ports = {"s_server": s_port, "porthop": ph.port}
    groups = {"s_server": {"s_server": [s_proc.pid]},
              "porthop": dict(ph.pids(), origin=origin.pids())}
    loads = {"small_1": (SMALL_PATH, 1, args.small_bytes),
             "small_many": (SMALL_PATH, args.clients, args.small_bytes),
             "big_1": (BIG_PATH, 1, BIG_BYTES),
             "big_many": (BIG_PATH, args.clients, BIG_BYTES)}
    for p in PATHS:
        measure(ports[p], SMALL_PATH, 1, 1, groups[p], 0)  # warm-up
        results["paths"][p] = {}
    for load in args.loads:
        path, clients, body = loads[load]
        for p in PATHS:
            log("%s: %s, %d client%s, %d s" % (p, path, clients, "" if clients == 1 else "s",
                                               args.duration))
            results["paths"][p][load] = measure(ports[p], path, clients, args.duration,
                                                groups[p], body)
    return results


def table(results):
    rows = [("small file, 1 client: new connections/s", "small_1", "conn_s"),
            ("small file, 1 client: p50 ms", "small_1", "p50_ms"),
            ("small file, %d clients: new connections/s" % results["settings"]["clients"],
             "small_many", "conn_s"),
            ("small file: CPU ms per connection (%d clients)" % results["settings"]["clients"],
             "small_many", "cpu_ms_per_conn"),
            ("1 MiB, 1 client: transfers/s", "big_1", "conn_s"),
            ("1 MiB, 1 client: MB/s", "big_1", "mb_s"),
            ("1 MiB, 1 client: p50 ms", "big_1", "p50_ms"),
            ("1 MiB, %d clients: MB/s" % results["settings"]["clients"], "big_many", "mb_s"),
            ("1 MiB: CPU ms per transfer (%d clients)" % results["settings"]["clients"],
             "big_many", "cpu_ms_per_conn")]
    lines = ["| | openssl s_server direct | porthop end-to-end |", "|---|--:|--:|"]
    for label, load, key in rows:
        cells = []
        for p in PATHS:
            v = results["paths"].get(p, {}).get(load, {}).get(key)
            cells.append("—" if v is None else str(v))
        if any(c != "—" for c in cells):
            lines.append("| %s | %s |" % (label, " | ".join(cells)))
    notes = []
    for p in PATHS:
        for load, r in results["paths"].get(p, {}).items():
            if r.get("failures") or r.get("short_answers"):
                notes.append("%s %s: %s failures%s" % (p, load, r.get("failures", 0),
                                                       ", short answers" if r.get(
                                                           "short_answers") else ""))
    return "\n".join(lines + notes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--porthop", default=os.path.join(REPO, "build-bench/src/porthop"))
    parser.add_argument("--devstack",
                        default=os.path.join(REPO, "build-bench/devstack/porthop-devstack"))
    parser.add_argument("--json", help="write the full results here as JSON")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each load per path")
    parser.add_argument("--clients", type=int, default=4, help="client processes of the *_many loads")
    parser.add_argument("--small-bytes", type=int, default=128, help="size of the small file")
    parser.add_argument("--loads", default=",".join(LOADS),
                        help="comma-separated subset of " + ",".join(LOADS))
    args = parser.parse_args()
    args.loads = [x for x in args.loads.split(",") if x]
    if not args.loads or any(x not in LOADS for x in args.loads):
        parser.error("--loads takes a subset of " + ",".join(LOADS))
    for name, (low, high) in {"duration": (1, 60), "clients": (1, 32),
                              "small_bytes": (1, 1 << 20)}.items():
        if not low <= getattr(args, name) <= high:
            parser.error("--%s must be between %d and %d" % (name.replace("_", "-"), low, high))
    for tool, pkg in (("openssl", "openssl"), ("nginx", "nginx-light")):
        if not shutil.which(tool) and not os.access("/usr/sbin/" + tool, os.X_OK):
            parser.error("missing tool %s; install it with: apt-get install %s" % (tool, pkg))
    for path in (args.porthop, args.devstack):
        if not os.access(path, os.X_OK):
            parser.error("not an executable: %s (build it first, see bench/README.md)" % path)
    return run_and_report("tls_bench", lambda procs: run(args, procs), table, args.json)


if __name__ == "__main__":
    sys.exit(main())
