#!/usr/bin/python3
"""Web endpoint benchmark: one local HTTP origin reached directly, through an nginx reverse-proxy
hop, through `ssh -R`, and through the whole porthop path, measured with wrk in one run.

Paths (every one ends at the same nginx origin serving a small file and a 1 MiB file):
  direct   wrk -> origin
  nginx    wrk -> nginx (proxy_pass, upstream keep-alive) -> origin
  ssh      wrk -> sshd (remote forward) -> ssh channel -> ssh client -> origin
  porthop  wrk -> devstack tunnel server, virtual-host HTTP port (Host: web.test) -> TLS + yamux
           -> `porthop start` (the agent's endpoint gateway, web endpoint) -> origin

Loads, each for --duration seconds per path: the small file on 1 connection (req/s and latency
p50/p99) and on --conns connections (req/s), the 1 MiB file on 1 and on --download-conns
connections (MB/s = 10^6 bytes/s). For every run the user + system CPU time of the processes in
the path (from /proc/PID/stat) is divided by the requests served.

It builds and installs nothing: it needs wrk and nginx (Debian: wrk, nginx-light), openssh-server
for the ssh path (skipped without it), PyYAML, and Release binaries of porthop and
porthop-devstack (see bench/README.md). Everything listens on 127.0.0.1 and is stopped and removed
at the end, also on failure or Ctrl-C.

Usage: /usr/bin/python3 bench/gateway_bench.py [--json out.json] [--duration 5] [--conns 50]
       [--download-conns 4] [--paths direct,nginx,ssh,porthop] [--loads ...] [--no-ssh]
"""

import argparse
import datetime
import http.client
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

from benchlib import (START_TIMEOUT, BenchError, Devstack, Sshd, SshForward, cpu_seconds,
                      descendants, free_port, have_ssh, log, machine, run_and_report, tail,
                      wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

HOST = "web.test"                 # the endpoint's domain; every path is asked with this Host
SMALL_PATH, BIG_PATH = "/small.txt", "/1m.bin"
BIG_BYTES = 1 << 20
ACCOUNT_EMAIL = "bench@example.com"
ACCOUNT_TOKEN = "bench-account-token"
TUNNEL_TOKEN = "bench-tunnel-token"
AGENT = "bench"

PATHS = ("direct", "nginx", "ssh", "porthop")
PATH_LABELS = {"direct": "direct", "nginx": "nginx hop", "ssh": "ssh -R", "porthop": "porthop"}
LOADS = ("small_1", "small_many", "big_1", "big_many")
# A run during which the machine spent more than this share of one cpu outside the measured
# processes is flagged: something else competed for the cpus.
OTHER_CPU_WARN = 0.25

# wrk reports through this script: exact counts and percentiles (in microseconds) as one line.
WRK_SCRIPT = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRKJSON {\"duration_us\":%d,\"requests\":%d,\"bytes\":%d,\"connect_errors\":%d," ..
    "\"read_errors\":%d,\"write_errors\":%d,\"status_errors\":%d,\"timeouts\":%d," ..
    "\"p50_us\":%d,\"p90_us\":%d,\"p99_us\":%d,\"mean_us\":%.1f,\"max_us\":%d}\n",
    summary.duration, summary.requests, summary.bytes, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.mean, latency.max))
end
"""


# ---------------------------------------------------------------------------------------------
# nginx: the origin and the reverse-proxy hop


def nginx_common(d):
    """Settings every nginx instance here shares: own temp paths, no access log, long-lived
    keep-alive connections (nginx closes one after 1000 requests by default)."""
    temps = "\n".join("  %s_temp_path %s;" % (k, os.path.join(d, k))
                      for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return temps + """
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  types { text/plain txt; application/octet-stream bin; }
  default_type application/octet-stream;"""


class Nginx:
    """One nginx master (in the foreground) with `workers` worker processes, in a directory of
    its own (self.dir) that holds its settings, logs and temporary files."""

    def __init__(self, procs, name, workers):
        self.procs, self.name, self.workers = procs, name, workers
        self.dir = procs.tempdir("gateway-bench-%s-" % name)
        os.chmod(self.dir, 0o755)  # the workers run as nobody when started by root
        self.error_log = os.path.join(self.dir, "error.log")
        self.proc = None

    def start(self, port, http_block):
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("worker_processes %d;\npid %s;\nerror_log %s warn;\n"
                    "events { worker_connections 4096; }\nhttp {\n%s\n%s\n}\n"
                    % (self.workers, os.path.join(self.dir, "nginx.pid"), self.error_log,
                       nginx_common(self.dir), http_block))
        stderr_path = os.path.join(self.dir, "stderr.log")
        self.proc = self.procs.start([nginx_binary(), "-p", self.dir, "-c", conf,
                                      "-e", self.error_log, "-g", "daemon off;"],
                                     stop_signal=signal.SIGQUIT, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=self.procs.log_file(stderr_path))

        def up():
            if self.proc.poll() is not None:
                raise BenchError("nginx (%s) exited: %s%s" % (
                    self.name, tail(self.error_log), tail(stderr_path)))
            return get(port, SMALL_PATH)[0] == 200
        wait_until(up, START_TIMEOUT, "nginx (%s)" % self.name)
        self.port = port

    def pids(self):
        return [self.proc.pid] + descendants(self.proc.pid)


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


def start_origin(procs, workers, small_bytes):
    origin = Nginx(procs, "origin", workers)
    root = os.path.join(origin.dir, "www")
    os.mkdir(root)
    os.chmod(root, 0o755)
    with open(os.path.join(root, SMALL_PATH[1:]), "wb") as f:
        f.write((b"0123456789abcdef" * (small_bytes // 16 + 1))[:small_bytes])
    with open(os.path.join(root, BIG_PATH[1:]), "wb") as f:
        f.write(os.urandom(BIG_BYTES))
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)
    port = free_port()
    origin.start(port, """
  sendfile on;
  server {
    listen 127.0.0.1:%d backlog=4096;
    root %s;
  }""" % (port, root))
    return origin


def hop_http_block(port, origin_port, upstream_conns):
    return """
  upstream origin {
    server 127.0.0.1:%d;
    keepalive %d;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
  }
  server {
    listen 127.0.0.1:%d backlog=4096;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 4 64k;
    }
  }""" % (origin_port, upstream_conns, port)


# ---------------------------------------------------------------------------------------------
# The porthop path


def scenario():
    """One account with one agent whose only endpoint is the origin as a web endpoint; a plan
    whose limits stay out of the way (0 = no limit, bandwidth and data far above any run)."""
    return {
        "auth": {"timestamp_window": 300, "otp_skew": 1},
        "accounts": [{
            "email": ACCOUNT_EMAIL, "token": ACCOUNT_TOKEN, "plan": "bench",
            "balance": {"validTill": "2099-01-01T00:00:00Z", "dataBalance": 1 << 50,
                        "extraDataBalance": 0, "planName": "bench", "email": ACCOUNT_EMAIL},
            "agents": {},
        }],
        "plans": {
            "bench": {"name": "bench", "enabled": True, "allow": {},
                      "limits": {"data": "1000GiB", "timeoutDuration": "24h", "connection": 0,
                                 "aliveConnection": 0, "request": 0, "agent": 3, "domain": 2,
                                 "endpoint": 10, "bandwidth": "100000MB"}},
        },
        "unregistered_plan": {"name": "unregistered",
                              "limits": {"data": "1GiB", "timeoutDuration": "1h"}},
        "zones": [{"name": "local", "description": "loopback", "enabled": True,
                   "public": True}],
        "servers": {"local": {"id": "s1", "name": "local-1", "worker": "w1", "port": 7000,
                              "token": TUNNEL_TOKEN}},
        "geolocation": {"ip": "203.0.113.7", "country": "IN", "city": "Bangalore"},
        "tunnel": {"token": TUNNEL_TOKEN, "vhost_http_port": 0},
    }


def agent_record(origin_port, agent_port, end2end_port, kind="http", host=HOST,
                 cert_config=None):
    """The bench agent with one endpoint of `kind` for `host` in front of the origin."""
    record = {
        "id": "a1", "name": AGENT, "enabled": True, "email": ACCOUNT_EMAIL,
        "endpoints": {"web": {"type": kind, "enabled": True,
                              "wan": {"subDomain": "", "domain": host, "prefix": ""},
                              "lan": {"address": "http://127.0.0.1:%d" % origin_port}}},
        "agentApi": {"localAddress": "127.0.0.1:0", "accessToken": "bench-api-token"},
        # The worker name and PORTHOP_BASE_DOMAIN=1 make the tunnel host 127.0.0.1; the port is
        # replaced by the devstack's live tunnel port.
        "server": {"name": "local-1", "namespace": "bench", "worker": "127.0.0", "port": 7000,
                   "token": TUNNEL_TOKEN,
                   "remotePorts": {"agent": agent_port, "end2end": end2end_port}},
    }
    if cert_config is not None:
        record["certConfig"] = cert_config
    return record


class PorthopAgent:
    """The devstack (console + tunnel server) with `record` as the bench account's agent, and
    `porthop start` logged in as it (working directory and HOME: a fresh temporary directory)."""

    def __init__(self, procs, porthop, devstack_bin, record, prefix):
        s = scenario()
        s["accounts"][0]["agents"][AGENT] = record
        self.devstack = Devstack(procs, devstack_bin, s, prefix=prefix + "devstack-")
        self.home = procs.tempdir(prefix + "home-")
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TZ": "UTC"}
        base.update(self.devstack.client_env())
        login = subprocess.run([porthop, "login", "--email", ACCOUNT_EMAIL, "--token",
                                ACCOUNT_TOKEN, "--agent-name", AGENT], env=base,
                               capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
        if login.returncode != 0:
            raise BenchError("porthop login failed: " + login.stdout + login.stderr)
        env = dict(base, PORTHOP_BASE_DOMAIN="1")
        self.log_path = os.path.join(self.home, "start.log")
        self.proc = procs.start([porthop, "start"], stop_signal=signal.SIGINT, env=env,
                                cwd=self.home, stdin=subprocess.DEVNULL,
                                stdout=procs.log_file(self.log_path), stderr=subprocess.STDOUT)

    def wait_up(self, probe, what):
        """Waits until probe() holds; fails at once when `porthop start` has ended."""
        def up():
            if self.proc.poll() is not None:
                raise BenchError("porthop start exited %s: %s\ndevstack: %s" % (
                    self.proc.returncode, tail(self.log_path), tail(self.devstack.log_path)))
            return probe()
        wait_until(up, 60, what)

    def pids(self):
        return {"devstack": [self.devstack.pid],
                "agent": [self.proc.pid] + descendants(self.proc.pid)}


class PorthopPath(PorthopAgent):
    """The agent with the origin as its web endpoint, reached through the virtual-host port."""

    def __init__(self, procs, porthop, devstack_bin, origin_port):
        super().__init__(procs, porthop, devstack_bin,
                         agent_record(origin_port, free_port(), free_port()), "gateway-bench-")
        self.port = int(self.devstack.env["DEVSTACK_TUNNEL_HTTP_PORT"])
        self.wait_up(lambda: get(self.port, SMALL_PATH)[0] == 200,
                     "the web endpoint through porthop")


# ---------------------------------------------------------------------------------------------
# Measuring


def get(port, path):
    """(status, body length) of one GET with Host: web.test; (0, 0) when it fails."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", path, headers={"Host": HOST})
        res = conn.getresponse()
        return res.status, len(res.read())
    except (OSError, http.client.HTTPException):
        return 0, 0
    finally:
        conn.close()


def cpu_of(groups):
    """Seconds of CPU so far of every process in groups (name -> pids); a process that is gone
    counts as 0 (each is read before and after a run, so it then shows as a gap, never as a
    negative)."""
    out = {}
    for name, pids in groups.items():
        total = 0.0
        for pid in pids:
            try:
                total += cpu_seconds(pid)
            except (OSError, IndexError, ValueError):
                pass
        out[name] = total
    return out


def machine_busy():
    """Seconds of CPU the whole machine has spent busy so far (all cpus, from /proc/stat)."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle + iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Wrk:
    def __init__(self, procs, threads):
        self.threads = threads
        d = procs.tempdir("gateway-bench-wrk-")
        self.script = os.path.join(d, "report.lua")
        with open(self.script, "w") as f:
            f.write(WRK_SCRIPT)

    def run(self, port, path, conns, duration):
        args = ["wrk", "-t%d" % min(self.threads, conns), "-c%d" % conns, "-d%ds" % duration,
                "--latency", "--timeout", "10s", "-s", self.script, "-H", "Host: " + HOST,
                "http://127.0.0.1:%d%s" % (port, path)]
        try:
            done = subprocess.run(args, capture_output=True, text=True, timeout=duration + 60,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise BenchError("wrk did not finish: " + " ".join(args))
        for line in done.stdout.splitlines():
            if line.startswith("WRKJSON "):
                return json.loads(line[len("WRKJSON "):])
        raise BenchError("wrk failed (%s): %s%s" % (done.returncode, done.stdout[-2000:],
                                                     done.stderr[-2000:]))


def measure(wrk, port, path, conns, duration, groups, body_bytes):
    """One wrk run; rates, latency, errors and the CPU of each process group per request."""
    before, load_before, busy_before = cpu_of(groups), children_cpu(), machine_busy()
    r = wrk.run(port, path, conns, duration)
    after, load_after, busy_after = cpu_of(groups), children_cpu(), machine_busy()
    seconds = r["duration_us"] / 1e6
    requests = r["requests"]
    errors = {k: r[k] for k in ("connect_errors", "read_errors", "write_errors", "status_errors",
                                "timeouts") if r[k]}
    out = {"connections": conns, "seconds": round(seconds, 3), "requests": requests,
           "rps": round(requests / seconds) if seconds else 0,
           "mb_s": round(r["bytes"] / seconds / 1e6, 1) if seconds else 0,
           "p50_ms": r["p50_us"] / 1000.0, "p90_ms": r["p90_us"] / 1000.0,
           "p99_ms": r["p99_us"] / 1000.0, "mean_ms": round(r["mean_us"] / 1000.0, 4),
           "max_ms": r["max_us"] / 1000.0, "bytes": r["bytes"],
           "load_generator_cpu_s": round(load_after - load_before, 3)}
    if errors:
        out["errors"] = errors
    if requests and r["bytes"] < requests * body_bytes:
        out.setdefault("errors", {})["short_bodies"] = True
    cpu = {name: after[name] - before[name] for name in groups}
    out["cpu_s"] = {name: round(v, 3) for name, v in cpu.items()}
    # CPU the machine spent beyond the path, the origin and wrk: other work, and network
    # processing the kernel did outside these processes.
    out["other_cpu_s"] = round(busy_after - busy_before - sum(cpu.values())
                               - (load_after - load_before), 3)
    if requests:
        out["cpu_us_per_req"] = {name: round(v * 1e6 / requests, 2) for name, v in cpu.items()}
    return out


# ---------------------------------------------------------------------------------------------
# Run


def run(args, procs):
    results = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
               "machine": machine("wrk, the origin and every process of every path share these "
                                  "cpus"),
               "settings": {"duration_s": args.duration, "conns": args.conns,
                            "download_conns": args.download_conns,
                            "wrk_threads": args.wrk_threads, "small_bytes": args.small_bytes,
                            "origin_workers": args.origin_workers,
                            "hop_workers": args.hop_workers, "host": HOST},
               "paths": {}}
    busy = machine_busy()
    time.sleep(1)
    busy = machine_busy() - busy
    results["machine"]["busy_cpus_before_start"] = round(busy, 2)
    if busy > OTHER_CPU_WARN:
        log("warning: %.0f %% of a cpu busy before the start; other work on the machine lowers "
            "and scatters every figure" % (100 * busy))
    paths = [p for p in args.paths if p != "ssh" or not args.no_ssh]
    if "ssh" in paths and not have_ssh():
        log("ssh: skipped (install openssh-server for /usr/sbin/sshd)")
        paths.remove("ssh")

    origin = start_origin(procs, args.origin_workers, args.small_bytes)
    ports, groups = {}, {}
    log("origin nginx on port %d" % origin.port)
    if "direct" in paths:
        ports["direct"], groups["direct"] = origin.port, {}
    if "nginx" in paths:
        port = free_port()
        hop = Nginx(procs, "hop", args.hop_workers)
        hop.start(port, hop_http_block(port, origin.port, max(64, 2 * args.conns)))
        ports["nginx"], groups["nginx"] = port, {"nginx": hop.pids()}
        log("nginx hop on port %d" % port)
    if "ssh" in paths:
        sshd = Sshd(procs, prefix="gateway-bench-ssh-")

        def probe(fwd_ports):
            wait_until(lambda: get(fwd_ports["origin"], SMALL_PATH)[0] == 200, START_TIMEOUT,
                       "a first request through ssh -R")
        fwd = SshForward(procs, sshd, {"origin": origin.port}, probe)
        # The listening sshd, its per-connection processes and the ssh client.
        ports["ssh"] = fwd.ports["origin"]
        groups["ssh"] = {"sshd": [sshd.proc.pid] + descendants(sshd.proc.pid),
                         "ssh": [fwd.proc.pid]}
        log("ssh -R on port %d" % ports["ssh"])
    if "porthop" in paths:
        ph = PorthopPath(procs, args.porthop, args.devstack, origin.port)
        ports["porthop"], groups["porthop"] = ph.port, ph.pids()
        log("porthop: virtual-host port %d, agent pid %d, devstack pid %d"
            % (ph.port, ph.proc.pid, ph.devstack.pid))
    origin_pids = origin.pids()
    if args.hold:
        # For profiling by hand: the paths stay up, unloaded, for that long.
        print(json.dumps({"ports": ports, "pids": dict(groups, origin={"nginx": origin_pids}),
                          "host": HOST, "small": SMALL_PATH, "big": BIG_PATH}), flush=True)
        log("holding the paths for %d s (Ctrl-C ends it)" % args.hold)
        time.sleep(args.hold)
        return None

    wrk = Wrk(procs, args.wrk_threads)
    loads = {"small_1": (SMALL_PATH, 1, args.small_bytes),
             "small_many": (SMALL_PATH, args.conns, args.small_bytes),
             "big_1": (BIG_PATH, 1, BIG_BYTES),
             "big_many": (BIG_PATH, args.download_conns, BIG_BYTES)}
    for p in paths:
        log("%s: warm-up" % p)
        wrk.run(ports[p], SMALL_PATH, args.conns, 1)
        results["paths"][p] = {}
    # Load by load, every path in turn, so that a slow spell of the shared machine spreads over
    # the paths instead of hitting one.
    for load in args.loads:
        path, conns, body = loads[load]
        for p in paths:
            log("%s: %s, %d connection%s, %d s" % (p, path, conns, "" if conns == 1 else "s",
                                                   args.duration))
            g = dict(groups[p], origin=origin_pids)
            results["paths"][p][load] = measure(wrk, ports[p], path, conns, args.duration, g,
                                                body)
    results["targets"] = targets(results["paths"])
    return results


def path_cpu(run_result):
    """CPU microseconds per request of the path's own processes (the origin left out)."""
    per = run_result.get("cpu_us_per_req", {})
    return round(sum(v for k, v in per.items() if k != "origin"), 2)


def targets(paths):
    out = {}
    ph, ssh, hop, direct = (paths.get(k) for k in ("porthop", "ssh", "nginx", "direct"))
    if not ph:
        return out

    def have(p, load):
        return p and load in p

    if have(ph, "small_many") and have(ssh, "small_many"):
        ratio = ph["small_many"]["rps"] / max(1, ssh["small_many"]["rps"])
        out["many_conns_vs_ssh"] = {"ratio": round(ratio, 2), "target": ">= 2x ssh -R req/s",
                                    "met": ratio >= 2}
    if have(ph, "small_many") and have(hop, "small_many"):
        ratio = ph["small_many"]["rps"] / max(1, hop["small_many"]["rps"])
        out["many_conns_vs_nginx"] = {"ratio": round(ratio, 2),
                                      "target": ">= 0.7x nginx hop req/s", "met": ratio >= 0.7}
    if have(ph, "small_1") and have(direct, "small_1"):
        added = ph["small_1"]["p50_ms"] - direct["small_1"]["p50_ms"]
        out["added_p50_one_conn"] = {"added_ms": round(added, 3),
                                     "target": "<= 0.25 ms over direct", "met": added <= 0.25}
    if have(ph, "small_many") and have(hop, "small_many"):
        ratio = path_cpu(ph["small_many"]) / max(0.01, path_cpu(hop["small_many"]))
        out["cpu_per_request_vs_nginx"] = {"ratio": round(ratio, 2),
                                           "target": "<= 1.5x nginx hop (%s conns)"
                                           % ph["small_many"]["connections"],
                                           "met": ratio <= 1.5}
    return out


def fmt(value, digits=0):
    if value is None:
        return "-"
    if digits == 0:
        return "{:,}".format(int(round(value))).replace(",", " ")
    return "%.*f" % (digits, value)


def table(results):
    s = results["settings"]
    paths = results["paths"]
    header = ("path", "1c req/s", "1c p50 ms", "1c p99 ms", "%dc req/s" % s["conns"],
              "1MiB 1c MB/s", "1MiB %dc MB/s" % s["download_conns"],
              "CPU us/req 1c", "CPU us/req %dc" % s["conns"], "CPU us/MiB %dc" % s["download_conns"])
    rows = [header]
    for p in PATHS:
        if p not in paths:
            continue
        r = paths[p]

        def get(load, key, digits=0):
            return fmt(r[load][key], digits) if load in r else "-"

        def cpu(load):
            if load not in r or p == "direct":
                return "-"
            return fmt(path_cpu(r[load]), 1)

        rows.append((PATH_LABELS[p], get("small_1", "rps"), get("small_1", "p50_ms", 3),
                     get("small_1", "p99_ms", 3), get("small_many", "rps"),
                     get("big_1", "mb_s"), get("big_many", "mb_s"),
                     cpu("small_1"), cpu("small_many"), cpu("big_many")))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = ["  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                       for i, (c, w) in enumerate(zip(row, widths))) for row in rows]
    # Where the CPU went, per process group (the origin included for comparison).
    split = []
    for p in PATHS:
        run_result = paths.get(p, {}).get("small_many")
        if run_result and "cpu_us_per_req" in run_result:
            split.append("  %-9s %s" % (PATH_LABELS[p], ", ".join(
                "%s %.1f" % kv for kv in run_result["cpu_us_per_req"].items())))
    if split:
        lines += ["", "CPU us per request by process (%d conns, small file):" % s["conns"]] + split
    for p in PATHS:
        for load, run_result in paths.get(p, {}).items():
            if run_result.get("errors"):
                lines.append("WARNING %s %s: %s" % (PATH_LABELS[p], load, run_result["errors"]))
            other = run_result["other_cpu_s"] / max(0.001, run_result["seconds"])
            if other > OTHER_CPU_WARN:
                lines.append("WARNING %s %s: %.0f %% of a cpu went to other work during the run"
                             % (PATH_LABELS[p], load, 100 * other))
    for name, t in results["targets"].items():
        shown = {k: v for k, v in t.items() if k not in ("target", "met")}
        lines.append("target %s (%s): %s %s" % (name, t["target"],
                                                "met" if t["met"] else "MISSED", shown))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--porthop", default=os.path.join(REPO, "build-bench/src/porthop"))
    parser.add_argument("--devstack",
                        default=os.path.join(REPO, "build-bench/devstack/porthop-devstack"))
    parser.add_argument("--json", help="write the full results here as JSON")
    parser.add_argument("--duration", type=int, default=5, help="seconds of each wrk run")
    parser.add_argument("--conns", type=int, default=50, help="connections of the small-file load")
    parser.add_argument("--download-conns", type=int, default=4,
                        help="connections of the second 1 MiB download load")
    parser.add_argument("--wrk-threads", type=int, default=1)
    parser.add_argument("--small-bytes", type=int, default=128, help="size of the small file")
    parser.add_argument("--origin-workers", type=int, default=1)
    parser.add_argument("--hop-workers", type=int, default=1)
    parser.add_argument("--paths", default=",".join(PATHS),
                        help="comma-separated subset of " + ",".join(PATHS))
    parser.add_argument("--loads", default=",".join(LOADS),
                        help="comma-separated subset of " + ",".join(LOADS))
    parser.add_argument("--no-ssh", action="store_true", help="leave out the ssh -R path")
    parser.add_argument("--hold", type=int, default=0, metavar="SECONDS",
                        help="measure nothing: start the paths, print their ports and pids as "
                             "JSON, keep them up this long (for profiling by hand)")
    args = parser.parse_args()
    args.paths = [p for p in args.paths.split(",") if p]
    args.loads = [x for x in args.loads.split(",") if x]
    if not args.paths or any(p not in PATHS for p in args.paths):
        parser.error("--paths takes a subset of " + ",".join(PATHS))
    if not args.loads or any(x not in LOADS for x in args.loads):
        parser.error("--loads takes a subset of " + ",".join(LOADS))
    limits = {"duration": (1, 60), "conns": (1, 1000), "download_conns": (1, 100),
              "wrk_threads": (1, 16), "small_bytes": (1, 1 << 20), "origin_workers": (1, 8),
              "hop_workers": (1, 8), "hold": (0, 3600)}
    for name, (low, high) in limits.items():
        if not low <= getattr(args, name) <= high:
            parser.error("--%s must be between %d and %d" % (name.replace("_", "-"), low, high))
    missing = [pkg for pkg, tool in (("wrk", "wrk"), ("nginx-light", "nginx"))
               if not shutil.which(tool) and not os.access("/usr/sbin/" + tool, os.X_OK)]
    if missing:
        parser.error("missing tools; install them with: apt-get install " + " ".join(missing))
    if "porthop" in args.paths:
        for path in (args.porthop, args.devstack):
            if not os.access(path, os.X_OK):
                parser.error("not an executable: %s (build it first, see bench/README.md)" % path)
    return run_and_report("gateway_bench", lambda procs: run(args, procs), table, args.json)


if __name__ == "__main__":
    sys.exit(main())
