#!/usr/bin/python3
"""End-to-end tunnel benchmarks: direct loopback vs. the tunnel vs. an `ssh -R` reverse tunnel.

Measures, in one run and all on 127.0.0.1:
  1. bulk throughput of one connection into a sink service (MB/s = 10^6 bytes/s, best of N);
  2. requests per second and latency p50/p99 of a small keep-alive HTTP/1.1 exchange, one
     connection sequentially and several connections at once;
  3. resident memory per idle connection held open through the tunnel client (and through the
     ssh client), from VmRSS before and after opening them.

Paths:
  direct  client -> local service
  tunnel  client -> devstack tunnel server -> yamux/TLS -> porthop-tunnel-client -> local service
  ssh     client -> sshd (remote forward) -> ssh channel -> ssh client -> local service

It builds nothing: give it Release binaries (see bench/README.md). The ssh path needs
/usr/sbin/sshd and ssh (Debian: openssh-server); without them it is skipped. The local services
run in a child process of their own (this script with --serve) so they do not share the load
generator's interpreter lock.

Usage: /usr/bin/python3 bench/tunnel_bench.py [--json out.json] [--devstack BIN]
       [--tunnel-client BIN] [--bulk-mib 512] [--bulk-runs 3] [--requests 20000]
       [--concurrency 8] [--idle-conns 1000] [--no-ssh]
"""

import argparse
import datetime
import json
import os
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

from benchlib import (START_TIMEOUT, BenchError, Devstack, Sshd, SshForward, cpu_seconds,
                      descendants, free_port, have_ssh, log, machine, percentile,
                      raise_fd_limit, rss_kib, run_and_report, tail, wait_until)
import gateway_bench
from gateway_bench import HOST, Nginx, Wrk, hop_http_block, start_origin

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
TOKEN = "bench-tunnel-token"

HTTP_BODY = b"hello, tunnel\n"
HTTP_RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                 + str(len(HTTP_BODY)).encode() + b"\r\n\r\n" + HTTP_BODY)
SMALL_PATH = gateway_bench.SMALL_PATH
HTTP_REQUEST = b"GET /ping HTTP/1.1\r\nHost: bench.local\r\nUser-Agent: tunnel-bench\r\n\r\n"

IO_TIMEOUT = 60         # seconds for one socket operation
PHASE_TIMEOUT = 300     # seconds for one measured phase
IDLE_SETTLE = 2.0       # seconds between opening the idle connections and reading VmRSS


# ---------------------------------------------------------------------------------------------
# Local services (child process)


def serve_sink(listener):
    """Per connection: an 8-byte big-endian length, that many bytes, then answers b"K"."""

    def one(conn):
        with conn:
            try:
                conn.settimeout(IO_TIMEOUT)
                header = b""
                while len(header) < 8:
                    data = conn.recv(8 - len(header))
                    if not data:
                        return
                    header += data
                left = struct.unpack("!Q", header)[0]
                buf = bytearray(1 << 20)
                view = memoryview(buf)
                while left > 0:
                    n = conn.recv_into(view, min(left, len(buf)))
                    if n == 0:
                        return
                    left -= n
                conn.sendall(b"K")
                conn.recv(1)  # until the client closes
            except OSError:
                pass

    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def serve_http_and_hold(http_listener, hold_listener):
    """One event loop: a keep-alive HTTP/1.1 server answering a fixed body to every request, and
    a "hold" service that greets each connection with b"!" and then keeps it open until EOF."""
    sel = selectors.DefaultSelector()
    http_listener.setblocking(False)
    hold_listener.setblocking(False)
    sel.register(http_listener, selectors.EVENT_READ, ("accept", "http"))
    sel.register(hold_listener, selectors.EVENT_READ, ("accept", "hold"))
    pending = {}  # http socket -> unparsed bytes

    def drop(sock):
        sel.unregister(sock)
        pending.pop(sock, None)
        sock.close()

    while True:
        for key, _ in sel.select():
            kind, name = key.data
            sock = key.fileobj
            if kind == "accept":
                for _ in range(64):
                    try:
                        conn, _ = sock.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    conn.setblocking(False)
                    if name == "http":
                        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        pending[conn] = b""
                        sel.register(conn, selectors.EVENT_READ, ("read", "http"))
                    else:
                        try:
                            conn.send(b"!")
                        except OSError:
                            conn.close()
                            continue
                        sel.register(conn, selectors.EVENT_READ, ("read", "hold"))
                continue
            try:
                data = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                drop(sock)
                continue
            if name == "hold":
                continue
            buf = pending[sock] + data
            answers = buf.count(b"\r\n\r\n")
            pending[sock] = buf[buf.rfind(b"\r\n\r\n") + 4:] if answers else buf
            if len(pending[sock]) > 65536:
                drop(sock)
                continue
            if answers:
                # Small answers to a client that waits for each one: a blocking send is fine.
                try:
                    sock.setblocking(True)
                    sock.settimeout(IO_TIMEOUT)
                    sock.sendall(HTTP_RESPONSE * answers)
                    sock.setblocking(False)
                except OSError:
                    drop(sock)


def run_services():
    """--serve: starts the services, prints their ports, runs until standard input closes."""
    listeners = []
    for _ in range(3):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(4096)
        listeners.append(s)
    sink, http, hold = listeners
    threading.Thread(target=serve_sink, args=(sink,), daemon=True).start()
    threading.Thread(target=serve_http_and_hold, args=(http, hold), daemon=True).start()
    print("PORTS %d %d %d" % tuple(s.getsockname()[1] for s in listeners), flush=True)
    sys.stdin.read()  # the parent's end closes when it exits, however it exits


# ---------------------------------------------------------------------------------------------
# Measurements (load generator side)


def bulk_once(port, size):
    """Sends size bytes into the sink; seconds from connect until the sink's acknowledgement."""
    chunk = memoryview(bytes(1 << 20))
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.sendall(struct.pack("!Q", size))
        left = size
        deadline = time.monotonic() + PHASE_TIMEOUT
        while left > 0:
            n = min(left, len(chunk))
            s.sendall(chunk[:n])
            left -= n
            if time.monotonic() > deadline:
                raise BenchError("bulk transfer took longer than %d s" % PHASE_TIMEOUT)
        if s.recv(1) != b"K":
            raise BenchError("sink did not acknowledge the transfer")
        elapsed = time.perf_counter() - start
    return elapsed


def bulk(port, mib, runs, pids=None):
    """Best rate of `runs` transfers; with `pids` (name -> pid) also the CPU seconds each of
    those processes spent per GiB moved, which varies less between runs than the rate."""
    size = mib << 20
    pids = pids or {}
    before = {name: cpu_seconds(pid) for name, pid in pids.items()}
    times = [bulk_once(port, size) for _ in range(runs)]
    rates = [size / t / 1e6 for t in times]
    out = {"bytes": size, "runs_mb_s": [round(r, 1) for r in rates],
           "best_mb_s": round(max(rates), 1)}
    gib = size * runs / float(1 << 30)
    if pids:
        out["cpu_s_per_gib"] = {name: round((cpu_seconds(pid) - before[name]) / gib, 2)
                                for name, pid in pids.items()}
    return out


def recv_exactly(sock, n):
    got = b""
    while len(got) < n:
        data = sock.recv(n - len(got))
        if not data:
            raise BenchError("connection closed after %d of %d bytes" % (len(got), n))
        got += data
    return got


def http_sequential(port, count):
    """count requests one after the other on one keep-alive connection."""
    latencies = []
    expected = len(HTTP_RESPONSE)
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        deadline = time.monotonic() + PHASE_TIMEOUT
        start = time.perf_counter()
        for _ in range(count):
            t0 = time.perf_counter_ns()
            s.sendall(HTTP_REQUEST)
            answer = recv_exactly(s, expected)
            latencies.append(time.perf_counter_ns() - t0)
            if answer != HTTP_RESPONSE:
                raise BenchError("unexpected HTTP answer %r" % answer[:80])
            if time.monotonic() > deadline:
                raise BenchError("sequential requests took longer than %d s" % PHASE_TIMEOUT)
        wall = time.perf_counter() - start
    return summarize(latencies, wall)


def http_concurrent(port, count, conns):
    """count requests spread over conns keep-alive connections, each with one in flight, driven
    by one event loop."""
    sel = selectors.DefaultSelector()
    expected = len(HTTP_RESPONSE)
    per_conn = max(1, count // conns)
    state = {}
    socks = []
    latencies = []
    try:
        for _ in range(conns):
            s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(s)
        start = time.perf_counter()
        for s in socks:
            s.setblocking(False)
            state[s] = {"left": per_conn, "got": 0, "t0": time.perf_counter_ns()}
            s.send(HTTP_REQUEST)
            sel.register(s, selectors.EVENT_READ)
        deadline = time.monotonic() + PHASE_TIMEOUT
        while state:
            if time.monotonic() > deadline:
                raise BenchError("concurrent requests took longer than %d s" % PHASE_TIMEOUT)
            for key, _ in sel.select(timeout=IO_TIMEOUT):
                s = key.fileobj
                st = state[s]
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                if not data:
                    raise BenchError("HTTP connection closed mid-run")
                st["got"] += len(data)
                if st["got"] < expected:
                    continue
                if st["got"] > expected:
                    raise BenchError("more HTTP answer bytes than asked for")
                now = time.perf_counter_ns()
                latencies.append(now - st["t0"])
                st["left"] -= 1
                if st["left"] == 0:
                    sel.unregister(s)
                    del state[s]
                    continue
                st["got"] = 0
                st["t0"] = time.perf_counter_ns()
                s.send(HTTP_REQUEST)  # 70 bytes into an empty send buffer
        wall = time.perf_counter() - start
    finally:
        sel.close()
        for s in socks:
            s.close()
    return summarize(latencies, wall)


def summarize(latencies_ns, wall):
    lat = sorted(latencies_ns)
    return {"requests": len(lat), "rps": round(len(lat) / wall),
            "p50_ms": round(percentile(lat, 50) / 1e6, 4),
            "p99_ms": round(percentile(lat, 99) / 1e6, 4)}


def probe(ports):
    """Waits until one exchange with each service works through `ports`. A tunnel proxy is listed
    by the server a moment before the client has started it, and an ssh forward's port is open
    before its channel works; a connection in that window is closed unanswered."""

    def http():
        with socket.create_connection(("127.0.0.1", ports["http"]), timeout=5) as s:
            s.sendall(HTTP_REQUEST)
            return recv_exactly(s, len(HTTP_RESPONSE)) == HTTP_RESPONSE

    def hold():
        with socket.create_connection(("127.0.0.1", ports["hold"]), timeout=5) as s:
            return s.recv(1) == b"!"

    def sink():
        with socket.create_connection(("127.0.0.1", ports["sink"]), timeout=5) as s:
            s.sendall(struct.pack("!Q", 0))
            return s.recv(1) == b"K"

    for name, check in (("http", http), ("hold", hold), ("sink", sink)):
        def attempt():
            try:
                return check()
            except (OSError, BenchError):
                return False
        wait_until(attempt, START_TIMEOUT, "a first exchange with the %s service" % name)


def open_idle(port, count, batch=50):
    """Opens count connections to the hold service (each confirmed by its greeting)."""
    socks = []
    deadline = time.monotonic() + PHASE_TIMEOUT
    try:
        while len(socks) < count:
            if time.monotonic() > deadline:
                raise BenchError("opening %d idle connections took longer than %d s"
                                 % (count, PHASE_TIMEOUT))
            group = []
            for _ in range(min(batch, count - len(socks))):
                group.append(socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT))
            socks += group
            for s in group:
                if s.recv(1) != b"!":
                    raise BenchError("idle connection %d got no greeting" % len(socks))
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


def idle_memory(port, count, pids):
    """RSS growth (KiB) of each pid in pids (name -> pid) with count idle connections open."""
    time.sleep(IDLE_SETTLE)
    before = {name: rss_kib(pid) for name, pid in pids.items()}
    started = time.monotonic()
    socks = open_idle(port, count)
    took = time.monotonic() - started
    try:
        time.sleep(IDLE_SETTLE)
        during = {name: rss_kib(pid) for name, pid in pids.items()}
    finally:
        for s in socks:
            s.close()
    time.sleep(IDLE_SETTLE)
    after = {name: rss_kib(pid) for name, pid in pids.items()}
    out = {"connections": count, "open_seconds": round(took, 2)}
    for name in pids:
        out[name] = {"rss_before_kib": before[name], "rss_with_idle_kib": during[name],
                     "rss_after_close_kib": after[name],
                     "kib_per_conn": round((during[name] - before[name]) / count, 2)}
    return out


def http_bench(port, requests, conns):
    http_sequential(port, min(500, requests))  # warm-up
    return {"sequential": http_sequential(port, requests),
            "concurrent": http_concurrent(port, requests, conns)}


# ---------------------------------------------------------------------------------------------
# The paths


def start_services(procs):
    proc = procs.start([sys.executable, os.path.abspath(__file__), "--serve"],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 4 or line[0] != "PORTS":
        raise BenchError("local services did not start")
    return dict(zip(("sink", "http", "hold"), map(int, line[1:])))


def start_devstack(procs, binary):
    return Devstack(procs, binary, {"tunnel": {"token": TOKEN, "vhost_http_port": 0}},
                    prefix="tunnel-bench-devstack-")


def start_iperf(procs):
    """An iperf3 server on a free loopback port (it serves one test after another)."""
    port = free_port()
    d = procs.tempdir("tunnel-bench-iperf-")
    log_path = os.path.join(d, "iperf3.log")
    proc = procs.start(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(port), "--forceflush"],
                       stdin=subprocess.DEVNULL, stdout=procs.log_file(log_path),
                       stderr=subprocess.STDOUT)

    # Ready once it says it listens. (Not by connecting: iperf3 takes any connection for a test,
    # and while it gets over the aborted one it resets the first real client: "unable to receive
    # control message: Connection reset by peer".)
    def up():
        if proc.poll() is not None:
            raise BenchError("iperf3 -s exited: " + tail(log_path))
        with open(log_path, errors="replace") as f:
            return "Server listening on" in f.read()
    wait_until(up, START_TIMEOUT, "the iperf3 server")
    return port


def web_up(port):
    return gateway_bench.get(port, SMALL_PATH)[0] == 200


class TunnelClient:
    """porthop-tunnel-client with a tcp proxy for each plain service and an http proxy for
    `web` (served by the devstack's virtual-host port for the Host HOST)."""

    def __init__(self, procs, binary, devstack, services, log_level):
        self.procs, self.devstack = procs, devstack
        env = devstack.env
        self.names = {k: "bench-" + k for k in services if k != "web"}
        d = procs.tempdir("tunnel-bench-client-")
        host, _, port = env["DEVSTACK_TUNNEL_ADDR"].rpartition(":")
        proxies = [{"name": self.names[k], "type": "tcp", "local_ip": "127.0.0.1",
                    "local_port": services[k], "remote_port": 0} for k in self.names]
        if "web" in services:
            proxies.append({"name": "bench-web", "type": "http", "local_ip": "127.0.0.1",
                            "local_port": services["web"], "custom_domains": [HOST]})
        settings = {
            "common": {"server_addr": host, "server_port": int(port), "token": TOKEN,
                       "tls_enable": True, "tls_trusted_ca_file": env["SSL_CERT_FILE"],
                       "tcp_mux": True, "log_level": log_level, "login_fail_exit": True},
            "proxies": proxies,
        }
        path = os.path.join(d, "client.json")
        with open(path, "w") as f:
            json.dump(settings, f)
        os.chmod(path, 0o600)  # holds the token
        self.log_path = os.path.join(d, "client.log")
        self.proc = procs.start([binary, path], stdout=subprocess.DEVNULL,
                                stderr=procs.log_file(self.log_path))
        self.ports = wait_until(self.find_ports, START_TIMEOUT, "the tunnel proxies")
        probe(self.ports)
        if "web" in services:
            self.ports["web"] = int(env["DEVSTACK_TUNNEL_HTTP_PORT"])
            wait_until(lambda: web_up(self.ports["web"]), START_TIMEOUT,
                       "the web origin through the tunnel")

    def find_ports(self):
        if self.proc.poll() is not None:
            raise BenchError("porthop-tunnel-client exited: " + tail(self.log_path))
        found = {}
        for session in self.devstack.admin("/tunnel/sessions"):
            for proxy in session["proxies"]:
                for key, name in self.names.items():
                    if proxy["name"] == name and proxy["remote_addr"]:
                        found[key] = int(proxy["remote_addr"].rpartition(":")[2])
        return found if len(found) == len(self.names) else None

    def stop(self):
        code = self.procs.stop(self.proc, wait=15)
        if code != 0:
            raise BenchError("porthop-tunnel-client exited %s: %s" % (code, tail(self.log_path)))


def iperf(port, seconds, reverse, pids):
    """One iperf3 test of `seconds` (after a 1-second warm-up that is not counted) through
    `port`; reverse: the service sends. Gbit/s received, and the CPU seconds each process in
    `pids` (name -> pid) spent per GiB received."""
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-O", "1", "-J"]
    if reverse:
        args.append("-R")
    for attempt in range(5):
        before = {name: cpu_seconds(pid) for name, pid in pids.items()}
        try:
            done = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise BenchError("iperf3 did not finish: " + " ".join(args))
        after = {name: cpu_seconds(pid) for name, pid in pids.items()}
        try:
            report = json.loads(done.stdout)
        except ValueError:
            raise BenchError("iperf3 failed (%s): %s%s" % (done.returncode, done.stdout[-2000:],
                                                            done.stderr[-2000:]))
        # The server takes a moment after a test before it accepts the next one.
        if "busy" in report.get("error", "") and attempt < 4:
            time.sleep(1)
            continue
        break
    if "error" in report or "sum_received" not in report.get("end", {}):
        raise BenchError("iperf3: " + report.get("error", done.stdout[-2000:]))
    received = report["end"]["sum_received"]
    # The omitted warm-up second is in neither the byte count nor the interval, but its CPU is
    # in the readings: count it by the rate of the measured part.
    gib = received["bytes"] * (1 + 1.0 / seconds) / float(1 << 30)
    out = {"seconds": round(received["seconds"], 2), "bytes": received["bytes"],
           "gbit_s": round(received["bits_per_second"] / 1e9, 2)}
    if pids and gib > 0:
        out["cpu_s_per_gib"] = {name: round((after[name] - before[name]) / gib, 2)
                                for name in pids}
        out["cpu_s_per_gib"]["total"] = round(sum(out["cpu_s_per_gib"].values()), 2)
    return out


def iperf_bench(port, seconds, pids):
    return {"upload": iperf(port, seconds, False, pids),
            "download": iperf(port, seconds, True, pids)}


# ---------------------------------------------------------------------------------------------
# Run


PHASES = ("idle", "http", "bulk", "iperf", "wrk")
COLUMNS = ("direct", "nginx", "tunnel", "ssh")
COLUMN_LABELS = {"direct": "direct", "nginx": "nginx hop", "tunnel": "tunnel", "ssh": "ssh -R"}


def run(args, procs):
    results = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "machine": machine("load generator, services, tunnel server and client all "
                                  "share these cpus"),
               "settings": {"bulk_mib": args.bulk_mib, "bulk_runs": args.bulk_runs,
                            "requests": args.requests, "concurrency": args.concurrency,
                            "idle_conns": args.idle_conns, "iperf_seconds": args.iperf_seconds,
                            "wrk_seconds": args.wrk_seconds, "wrk_conns": args.wrk_conns,
                            "small_bytes": args.small_bytes, "ssh_cipher": args.ssh_cipher,
                            "phases": list(args.phases),
                            "client_log_level": args.client_log_level},
               "paths": {}}
    # Each idle connection costs the load generator, the services, the client and the server a
    # descriptor or two; all of them inherit this limit.
    limit = raise_fd_limit(4 * args.idle_conns + 1024)
    if limit < 2 * args.idle_conns + 256:
        raise BenchError("open-file limit %d is too low for %d connections"
                         % (limit, args.idle_conns))
    phases = set(args.phases)
    for tool, phase in (("iperf3", "iperf"), ("wrk", "wrk"), ("nginx", "wrk")):
        if phase in phases and not (shutil.which(tool) or os.path.exists("/usr/sbin/" + tool)):
            raise BenchError("%s is needed for the %s phase (apt-get install %s)"
                             % (tool, phase, {"nginx": "nginx-light"}.get(tool, tool)))

    # Every path is set up first; then each phase runs over the paths in turn.
    services = start_services(procs)
    if "iperf" in phases:
        services["iperf"] = start_iperf(procs)
    hop_port = None
    origin_pids = []
    if "wrk" in phases:
        origin = start_origin(procs, 1, args.small_bytes)
        origin_pids = origin.pids()
        services["web"] = origin.port
        hop_port = free_port()
        hop = Nginx(procs, "hop", 1)
        hop.start(hop_port, hop_http_block(hop_port, origin.port, max(64, 2 * args.wrk_conns)))
    log("local services on ports %s" % services)

    ports = {"direct": services}
    pids = {"direct": {}}
    devstack = start_devstack(procs, args.devstack)
    client = TunnelClient(procs, args.tunnel_client, devstack, services, args.client_log_level)
    log("tunnel: proxies on ports %s" % client.ports)
    ports["tunnel"] = client.ports
    pids["tunnel"] = {"client": client.proc.pid, "server": devstack.pid}
    fwd = None
    if args.no_ssh:
        log("ssh: skipped (--no-ssh)")
    elif not have_ssh():
        log("ssh: skipped (install openssh-server for /usr/sbin/sshd)")
    else:
        sshd = Sshd(procs, prefix="tunnel-bench-ssh-")
        fwd = SshForward(procs, sshd, services, probe, cipher=args.ssh_cipher)
        if "web" in services:
            wait_until(lambda: web_up(fwd.ports["web"]), START_TIMEOUT,
                       "the web origin through ssh -R")
        log("ssh: forwards on ports %s" % fwd.ports)
        ports["ssh"] = fwd.ports
        pids["ssh"] = {"client": fwd.proc.pid}
        server_pid = fwd.channel_pid()
        if server_pid:
            pids["ssh"]["server"] = server_pid
    paths = [p for p in ("direct", "tunnel", "ssh") if p in ports]
    for p in paths:
        results["paths"][p] = {}
    out = results["paths"]

    if "idle" in phases:
        for p in ("tunnel", "ssh"):
            if p in ports:
                log("%s: %d idle connections" % (p, args.idle_conns))
                watched = dict(pids[p])
                watched["tunnel_client" if p == "tunnel" else "ssh_client"] = watched.pop("client")
                out[p]["idle"] = idle_memory(ports[p]["hold"], args.idle_conns, watched)
    if "http" in phases:
        for p in paths:
            log("%s: http" % p)
            out[p]["http"] = http_bench(ports[p]["http"], args.requests, args.concurrency)
    if "bulk" in phases:
        for p in paths:
            log("%s: bulk" % p)
            out[p]["bulk"] = bulk(ports[p]["sink"], args.bulk_mib, args.bulk_runs, pids[p])
    if "iperf" in phases:
        for p in paths:
            log("%s: iperf3, %d s each way" % (p, args.iperf_seconds))
            out[p]["iperf"] = iperf_bench(ports[p]["iperf"], args.iperf_seconds, pids[p])
    if "wrk" in phases:
        wrk = Wrk(procs, 1)
        wrk_ports = {p: ports[p]["web"] for p in paths}
        wrk_ports["nginx"] = hop_port
        groups = {p: {name: [pid] for name, pid in pids[p].items()} for p in paths}
        if "ssh" in groups:  # every sshd process of the connection, and the ssh client
            groups["ssh"]["server"] = [sshd.proc.pid] + descendants(sshd.proc.pid)
        groups["nginx"] = {"server": hop.pids()}
        order = [p for p in COLUMNS if p in wrk_ports]
        out.setdefault("nginx", {})
        for p in order:
            wrk.run(wrk_ports[p], SMALL_PATH, args.wrk_conns, 1)  # warm-up
            out[p]["wrk"] = {}
        for load, conns in (("1c", 1), ("many", args.wrk_conns)):
            for p in order:
                log("%s: wrk, %s, %d connection%s, %d s" % (p, SMALL_PATH, conns,
                                                           "" if conns == 1 else "s",
                                                           args.wrk_seconds))
                g = dict(groups[p], origin=origin_pids)
                out[p]["wrk"][load] = gateway_bench.measure(
                    wrk, wrk_ports[p], SMALL_PATH, conns, args.wrk_seconds, g, args.small_bytes)
    client.stop()
    if fwd:
        fwd.stop()
    results["targets"] = targets(out)
    return results


def get_in(tree, *keys):
    for k in keys:
        if not isinstance(tree, dict) or k not in tree:
            return None
        tree = tree[k]
    return tree


def targets(paths):
    out = {}
    direct, tunnel, ssh, nginx = (paths.get(p) for p in ("direct", "tunnel", "ssh", "nginx"))
    if tunnel and ssh and "bulk" in tunnel and "bulk" in ssh:
        out["throughput_vs_ssh"] = {
            "tunnel_mb_s": tunnel["bulk"]["best_mb_s"], "ssh_mb_s": ssh["bulk"]["best_mb_s"],
            "target": "tunnel >= ssh -R",
            "met": tunnel["bulk"]["best_mb_s"] >= ssh["bulk"]["best_mb_s"]}
    if tunnel and ssh and "iperf" in tunnel and "iperf" in ssh:
        for way in ("upload", "download"):
            t, s_ = tunnel["iperf"][way], ssh["iperf"][way]
            ratio = t["gbit_s"] / s_["gbit_s"] if s_["gbit_s"] else 0
            out["iperf_%s_vs_ssh" % way] = {"ratio": round(ratio, 2),
                                            "target": ">= 1.2 x ssh -R", "met": ratio >= 1.2}
            tc, sc = get_in(t, "cpu_s_per_gib", "total"), get_in(s_, "cpu_s_per_gib", "total")
            if tc is not None and sc is not None:
                out["iperf_%s_cpu_vs_ssh" % way] = {
                    "tunnel_cpu_s_per_gib": tc, "ssh_cpu_s_per_gib": sc,
                    "target": "<= ssh -R", "met": tc <= sc}
    if tunnel and direct and "http" in tunnel and "http" in direct:
        added = (tunnel["http"]["sequential"]["p50_ms"]
                 - direct["http"]["sequential"]["p50_ms"])
        out["added_latency_p50"] = {"added_ms": round(added, 4), "target": "<= 0.2 ms",
                                    "met": added <= 0.2}
    if tunnel and "wrk" in tunnel:
        one = tunnel["wrk"]["1c"]
        out["wrk_1c_p99"] = {"p99_ms": one["p99_ms"], "target": "< 2 ms",
                             "met": one["p99_ms"] < 2}
        if direct and "wrk" in direct:
            added = one["p50_ms"] - direct["wrk"]["1c"]["p50_ms"]
            out["wrk_1c_added_p50"] = {"added_ms": round(added, 4), "target": "<= 0.15 ms",
                                       "met": added <= 0.15}
        many = tunnel["wrk"]["many"]["rps"]
        if ssh and "wrk" in ssh:
            ratio = many / max(1, ssh["wrk"]["many"]["rps"])
            out["wrk_many_vs_ssh"] = {"ratio": round(ratio, 2), "target": ">= 2.5 x ssh -R",
                                      "met": ratio >= 2.5}
        if nginx and "wrk" in nginx:
            ratio = many / max(1, nginx["wrk"]["many"]["rps"])
            out["wrk_many_vs_nginx"] = {"ratio": round(ratio, 2),
                                        "target": ">= 0.8 x the nginx hop", "met": ratio >= 0.8}
    if tunnel and "idle" in tunnel:
        per = tunnel["idle"]["tunnel_client"]["kib_per_conn"]
        out["idle_memory"] = {"kib_per_conn": per, "target": "< 64 KiB", "met": per < 64}
    return out


def table(results):
    paths = results["paths"]
    settings = results["settings"]
    rows = [("",) + tuple(COLUMN_LABELS[c] for c in COLUMNS)]

    def cell(path, *keys):
        value = get_in(paths.get(path), *keys)
        return "-" if value is None else str(value)

    def add(label, *keys, only=None):
        row = tuple(cell(p, *keys) if only is None or p in only else "-" for p in COLUMNS)
        if any(c != "-" for c in row):
            rows.append((label,) + row)

    add("bulk MB/s (best of %d)" % settings["bulk_runs"], "bulk", "best_mb_s")
    for side in ("client", "server"):
        add("bulk CPU s/GiB (%s)" % side, "bulk", "cpu_s_per_gib", side)
    for way in ("upload", "download"):
        add("iperf3 %s Gbit/s" % way, "iperf", way, "gbit_s")
        add("iperf3 %s CPU s/GiB" % way, "iperf", way, "cpu_s_per_gib", "total")
    for mode in ("sequential", "concurrent"):
        conns = 1 if mode == "sequential" else settings["concurrency"]
        label = "%d conn%s" % (conns, "" if conns == 1 else "s")
        for field, name in (("rps", "req/s"), ("p50_ms", "p50 ms"), ("p99_ms", "p99 ms")):
            add("http %s %s" % (label, name), "http", mode, field)
    size = "%d B" % settings["small_bytes"]
    for field, name in (("rps", "req/s"), ("p50_ms", "p50 ms"), ("p99_ms", "p99 ms")):
        add("wrk %s 1 conn %s" % (size, name), "wrk", "1c", field)
    add("wrk %s %d conns req/s" % (size, settings["wrk_conns"]), "wrk", "many", "rps")
    many = {p: get_in(paths.get(p), "wrk", "many") for p in COLUMNS}
    cpu_row = tuple(str(gateway_bench.path_cpu(many[p])) if many[p] and p != "direct" else "-"
                    for p in COLUMNS)
    if any(c != "-" for c in cpu_row):
        rows.append(("wrk %d conns CPU us/req" % settings["wrk_conns"],) + cpu_row)
    client_names = {"tunnel": "tunnel_client", "ssh": "ssh_client"}
    idle_row = tuple(cell(p, "idle", client_names[p], "kib_per_conn") if p in client_names
                     else "-" for p in COLUMNS)
    if any(c != "-" for c in idle_row):
        rows.append(("idle KiB/conn (client)",) + idle_row)
    add("idle KiB/conn (server)", "idle", "server", "kib_per_conn")
    widths = [max(len(r[i]) for r in rows) for i in range(len(COLUMNS) + 1)]
    lines = ["  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                       for i, (c, w) in enumerate(zip(r, widths))) for r in rows]
    for name, t in results["targets"].items():
        shown = {k: v for k, v in t.items() if k not in ("target", "met")}
        lines.append("target %s (%s): %s %s" % (name, t["target"],
                                                "met" if t["met"] else "MISSED", shown))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--devstack",
                        default=os.path.join(REPO, "build-bench/devstack/porthop-devstack"))
    parser.add_argument("--tunnel-client",
                        default=os.path.join(REPO, "build-bench/tests/tools/porthop-tunnel-client"))
    parser.add_argument("--json", help="write the results here as JSON")
    parser.add_argument("--bulk-mib", type=int, default=512)
    parser.add_argument("--bulk-runs", type=int, default=3)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--idle-conns", type=int, default=1000)
    parser.add_argument("--client-log-level", default="info")
    parser.add_argument("--iperf-seconds", type=int, default=10)
    parser.add_argument("--wrk-seconds", type=int, default=5)
    parser.add_argument("--wrk-conns", type=int, default=50)
    parser.add_argument("--small-bytes", type=int, default=1024,
                        help="size of the file wrk asks for")
    parser.add_argument("--phases", default=",".join(PHASES),
                        help="comma-separated subset of " + ",".join(PHASES))
    parser.add_argument("--ssh-cipher", default="aes128-gcm@openssh.com",
                        help="cipher of the ssh -R path ('' for ssh's default)")
    parser.add_argument("--no-ssh", action="store_true", help="leave out the ssh -R path")
    args = parser.parse_args()
    if args.serve:
        run_services()
        return 0
    args.phases = [p for p in args.phases.split(",") if p]
    for p in args.phases:
        if p not in PHASES:
            parser.error("unknown phase %r (known: %s)" % (p, ",".join(PHASES)))
    for name in ("bulk_mib", "bulk_runs", "requests", "concurrency", "idle_conns",
                 "iperf_seconds", "wrk_seconds", "wrk_conns", "small_bytes"):
        if not 1 <= getattr(args, name) <= 1 << 20:
            parser.error("--%s must be between 1 and %d" % (name.replace("_", "-"), 1 << 20))
    for path in (args.devstack, args.tunnel_client):
        if not os.access(path, os.X_OK):
            parser.error("not an executable: %s (build it first, see bench/README.md)" % path)

    return run_and_report("tunnel_bench", lambda procs: run(args, procs), table, args.json)


if __name__ == "__main__":
    sys.exit(main())
