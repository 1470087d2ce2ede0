"""Shared pieces of the end-to-end benchmarks (tunnel_bench.py, gateway_bench.py).

Process bookkeeping with clean-up on any exit, the devstack started from a scenario, a throwaway
sshd with an `ssh -N -R` client, CPU and memory readings from /proc, and small helpers. Everything
listens on 127.0.0.1 only.
"""

import json
import os
import platform
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

import yaml

START_TIMEOUT = 30      # seconds for a process or a forward to come up


class BenchError(Exception):
    pass


def log(text):
    print("# " + text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise BenchError("timed out waiting for " + what)


def can_connect(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError("no VmRSS for pid %d" % pid)


def cpu_seconds(pid):
    """User plus system CPU time of a process so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """Pids of every descendant of pid (from /proc/<pid>/task/*/children)."""
    out, todo = [], [pid]
    while todo and len(out) < 1000:
        p = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for t in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, t)) as f:
                    kids = [int(x) for x in f.read().split()]
            except OSError:
                continue
            out += kids
            todo += kids
    return out


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values))) - 1))
    return sorted_values[index]


def tail(path, size=3000):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-size:]
    except OSError:
        return ""


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def machine(note):
    return {"cpus": os.cpu_count(), "cpu": cpu_model(), "kernel": platform.release(),
            "note": note}


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < needed:
        target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return soft


class Processes:
    """Every process, file and directory the run starts or makes, stopped and removed at the
    end (in reverse order of starting)."""

    def __init__(self):
        self.procs = []         # (Popen, signal that stops it)
        self.dirs = []
        self.files = []
        self.made_dirs = []

    def start(self, args, stop_signal=signal.SIGTERM, **kwargs):
        proc = subprocess.Popen(args, **kwargs)
        self.procs.append((proc, stop_signal))
        return proc

    def stop(self, proc, sig=None, wait=10):
        if sig is None:
            sig = next((s for p, s in self.procs if p is proc), signal.SIGTERM)
        if proc.poll() is None:
            try:
                proc.send_signal(sig)
                proc.wait(wait)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(wait)
            except OSError:
                pass
        return proc.returncode

    def tempdir(self, prefix):
        d = tempfile.mkdtemp(prefix=prefix)
        self.dirs.append(d)
        return d

    def log_file(self, path):
        f = open(path, "w")
        self.files.append(f)
        return f

    def cleanup(self):
        for proc, _ in reversed(self.procs):
            try:
                self.stop(proc)
            except Exception:  # keep cleaning up the rest
                pass
        for f in self.files:
            try:
                f.close()
            except OSError:
                pass
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        for d in self.made_dirs:
            try:
                os.rmdir(d)
            except OSError:
                pass


def run_guarded(name, run):
    """Calls run(procs) with a fresh Processes, turns SIGTERM and SIGHUP into an orderly exit and
    cleans up whatever happens. Returns (exit code, run's result or None)."""

    def terminate(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)

    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)
    procs = Processes()
    try:
        return 0, run(procs)
    except BenchError as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        return 1, None
    except KeyboardInterrupt:
        print("%s: interrupted" % name, file=sys.stderr)
        return 130, None
    finally:
        procs.cleanup()


def run_and_report(name, run, table, json_path):
    """run_guarded(name, run), then the table of its results on standard output and, with
    json_path, every result as JSON there. Returns the exit code."""
    code, results = run_guarded(name, run)
    if code or results is None:
        return code
    print(table(results))
    if json_path:
        with open(json_path, "w") as f:
            json.dump(results, f, indent=2)
            f.write("\n")
    return 0


# ---------------------------------------------------------------------------------------------
# The devstack


class Devstack:
    """porthop-devstack started from `scenario` (a dict) in a state directory of its own."""

    def __init__(self, procs, binary, scenario, prefix="bench-devstack-"):
        d = procs.tempdir(prefix)
        path = os.path.join(d, "scenario.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(scenario, f)
        self.log_path = os.path.join(d, "devstack.log")
        self.proc = procs.start([binary, "--scenario", path, "--state-dir",
                                 os.path.join(d, "state")],
                                stdout=subprocess.PIPE, stderr=procs.log_file(self.log_path),
                                text=True)
        self.pid = self.proc.pid
        self.env = {}
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line or line.strip() == "READY":
                break
            key, _, value = line.strip().partition("=")
            self.env[key] = value
        if "DEVSTACK_TUNNEL_ADDR" not in self.env:
            raise BenchError("devstack did not start: " + tail(self.log_path))
        self.ssl = ssl.create_default_context(cafile=self.env["SSL_CERT_FILE"])

    def admin(self, path, method="GET", body=None):
        req = urllib.request.Request(
            self.env["DEVSTACK_ADMIN_URL"] + path, method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + self.env["DEVSTACK_ADMIN_TOKEN"],
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=self.ssl, timeout=10) as res:
            data = res.read()
            return json.loads(data) if data else None

    def client_env(self):
        """The variables a porthop process needs to talk to this devstack."""
        return {k: v for k, v in self.env.items() if not k.startswith("DEVSTACK_")}


# ---------------------------------------------------------------------------------------------
# ssh -R


def have_ssh():
    return bool(os.path.exists("/usr/sbin/sshd") and shutil.which("ssh")
                and shutil.which("ssh-keygen"))


class Sshd:
    """A throwaway sshd on a free loopback port: own host key, key-only login, forwarding on."""

    def __init__(self, procs, prefix="bench-ssh-"):
        self.procs = procs
        self.dir = procs.tempdir(prefix)
        self.user = "root" if os.geteuid() == 0 else os.environ.get("USER") or os.getlogin()
        self.host_key = os.path.join(self.dir, "host_key")
        self.client_key = os.path.join(self.dir, "client_key")
        for key in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench",
                            "-f", key], check=True, timeout=30, stdin=subprocess.DEVNULL)
        shutil.copyfile(self.client_key + ".pub", os.path.join(self.dir, "authorized_keys"))
        os.chmod(os.path.join(self.dir, "authorized_keys"), 0o600)
        self.port = free_port()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port,
                "ListenAddress 127.0.0.1",
                "HostKey " + self.host_key,
                "PidFile none",
                "AuthorizedKeysFile " + os.path.join(self.dir, "authorized_keys"),
                "AuthenticationMethods publickey",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password",
                "UsePAM no",
                "StrictModes no",
                "AllowTcpForwarding yes",
                "GatewayPorts no",
                "X11Forwarding no",
                "PrintMotd no",
                "MaxStartups 100",
                "LogLevel ERROR",
                ""]))
        # Debian's sshd wants its privilege-separation directory (normally made by the service).
        if not os.path.isdir("/run/sshd") and os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755)
            procs.made_dirs.append("/run/sshd")
        self.log_path = os.path.join(self.dir, "sshd.log")
        self.proc = procs.start(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                stdout=procs.log_file(self.log_path), stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)

        def up():
            if self.proc.poll() is not None:
                raise BenchError("sshd exited: " + tail(self.log_path))
            return can_connect(self.port)

        wait_until(up, START_TIMEOUT, "sshd")


class SshForward:
    """`ssh -N -R` for each local port in `services` (name -> port); the remote ports are picked
    free on loopback (self.ports, name -> port). `probe(ports)`, when given, is called once the
    forwards listen: an ssh forward's port is open a moment before its channel works. `cipher`
    picks ssh's cipher (its default otherwise)."""

    def __init__(self, procs, sshd, services, probe=None, cipher=None):
        self.procs = procs
        self.ports = {k: free_port() for k in services}
        args = ["ssh", "-N", "-F", "/dev/null", "-i", sshd.client_key, "-p", str(sshd.port),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR"]
        if cipher:
            args += ["-o", "Ciphers=" + cipher]
        for k, port in services.items():
            args += ["-R", "127.0.0.1:%d:127.0.0.1:%d" % (self.ports[k], port)]
        args.append(sshd.user + "@127.0.0.1")
        self.log_path = os.path.join(sshd.dir, "ssh-%d.log" % len(procs.procs))
        self.proc = procs.start(args, stdout=procs.log_file(self.log_path),
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.sshd = sshd

        def up():
            if self.proc.poll() is not None:
                raise BenchError("ssh exited: " + tail(self.log_path) + tail(sshd.log_path))
            return all(can_connect(port) for port in self.ports.values())

        wait_until(up, START_TIMEOUT, "the ssh forwards")
        if probe:
            probe(self.ports)

    def channel_pid(self):
        """The sshd process that carries this connection's channels: "sshd: user@notty" under
        privilege separation, the one "sshd: root" session process for root."""
        found = None
        for pid in descendants(self.sshd.proc.pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if b"@notty" in cmdline:
                return pid
            if cmdline.startswith(b"sshd:") and b"[priv]" not in cmdline:
                found = pid
        return found

    def stop(self):
        self.procs.stop(self.proc)
