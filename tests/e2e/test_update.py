"""`porthop update` against the devstack's download area: the revision check, the checksum table,
a real replacement of a copied executable, and failures that must leave it intact."""

import hashlib
import json
import os
import pty
import resource
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time

from harness import PORTHOP, DevstackTestCase, base_scenario, run_porthop, Home

NEW_BUILD_OUTPUT = "porthop 9.9.9-next"
# A small executable standing in for the next build; padded so that a download can be cut
# half-way through its body.
NEW_BUILD = ("#!/bin/sh\necho '%s'\nexit 0\n# %s\n" % (NEW_BUILD_OUTPUT, "x" * 256 * 1024)).encode()
CUT_AFTER = 100000


def build_identity():
    """gitCommit, platform and arch of the porthop under test."""
    r = run_porthop(["version", "-o", "json"], Home())
    data = json.loads(r.stdout)
    if isinstance(data, list):
        data = data[0]
    return data["gitCommit"], data["platform"], data["arch"]


GIT_COMMIT, PLATFORM, ARCH = build_identity()
NAME = "porthop-%s-%s" % (PLATFORM, ARCH)
BINARY_PATH = "/download/binary/" + NAME
SUMS_PATH = "/download/binary/sha256sums.txt"
VERSION_PATH = "/download/version.txt"
NEW_DIGEST = hashlib.sha256(NEW_BUILD).hexdigest()


class UpdateTestCase(DevstackTestCase):
    """The devstack publishes NEW_BUILD under this build's revision; each test updates its own
    copy of porthop in a directory of its own."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="update-")
        os.chmod(cls.root, 0o755)  # the read-only test runs porthop as another user
        download = os.path.join(cls.root, "download")
        os.mkdir(download)
        with open(os.path.join(download, NAME), "wb") as f:
            f.write(NEW_BUILD)
        # One copy of the binary per class; each test hard-links it (a rename over the link
        # leaves this copy alone).
        cls.original = os.path.join(cls.root, "porthop-original")
        shutil.copy2(PORTHOP, cls.original)
        with open(cls.original, "rb") as f:
            cls.original_bytes = f.read()
        cls.scenario = base_scenario()
        cls.scenario["tunnel"] = {"enabled": False}
        cls.scenario["download"] = {"version": {"version": "9.9.9", "git_sha": GIT_COMMIT},
                                    "dir": download}
        super().setUpClass()
        cls.ca = os.path.join(cls.root, "ca.pem")
        shutil.copy(cls.devstack.env["SSL_CERT_FILE"], cls.ca)
        os.chmod(cls.ca, 0o644)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self.root)
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.exe = os.path.join(self.dir, "porthop")
        os.link(self.original, self.exe)

    def faults(self, *faults):
        self.devstack.admin("PUT", "/faults", list(faults))

    def update(self, *args, stderr=subprocess.PIPE, prefix=(), preexec_fn=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home.path,
               "SSL_CERT_FILE": self.ca,
               "PORTHOP_DOWNLOAD_URL": self.devstack.env["PORTHOP_DOWNLOAD_URL"],
               "PORTHOP_CONSOLE_URL": self.devstack.env["PORTHOP_CONSOLE_URL"]}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        return subprocess.run(list(prefix) + [self.exe, "update"] + list(args), env=env,
                              stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=120,
                              preexec_fn=preexec_fn)

    def assert_untouched(self):
        self.assertEqual(sorted(os.listdir(self.dir)), ["porthop"], "no temporary file left")
        with open(self.exe, "rb") as f:
            self.assertTrue(f.read() == self.original_bytes, "the old executable is intact")

    def assert_replaced(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], "Updating the agent to the latest version...")
        self.assertEqual(lines[1], "Agent updated successfully")
        self.assertRegex(lines[2], r"^Timetaken: [0-9.]+(ms|s)$")
        self.assertEqual(lines[3], "The previous version is kept as " + self.exe + ".previous")
        self.assertEqual(r.stderr, "", "no progress bar when standard error is no terminal")
        self.assertEqual(sorted(os.listdir(self.dir)), ["porthop", "porthop.previous"])
        self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o755)
        with open(self.exe, "rb") as f:
            self.assertTrue(f.read() == NEW_BUILD)


class UpdateTest(UpdateTestCase):

    def test_revision_and_checksum_table_cases(self):
        other_revision = {"path": VERSION_PATH, "status": 200,
                          "body": "version: 9.9.10\ngit_sha: 0123abcd\n"}
        cases = [
            # name, faults, args, exit status, stdout, stderr prefix, replaced
            ("same revision", [], [], 0, "You have the latest agent version\n", "", False),
            ("same revision, forced", [], ["--force"], 0, None, "", True),
            ("newer revision", [other_revision], [], 0, None, "", True),
            ("version file missing", [{"path": VERSION_PATH, "status": 404, "body": "gone"}], [],
             1, "", "unable to get latest version details, error:failed with status code. "
             "[status: 404 Not Found, statusCode: 404, body: gone]", False),
            ("no entry for this platform",
             [{"path": SUMS_PATH, "status": 200,
               "body": "porthop-plan9-mips: %s\n" % NEW_DIGEST}], ["--force"], 1,
             "", "unable to get shasum details\n", False),
            ("non-hex digest",
             [{"path": SUMS_PATH, "status": 200, "body": "%s: %sz\n" % (NAME, NEW_DIGEST[:-1])}],
             ["--force"], 1, "", "error on converting shasum hex to bytes, error:invalid byte: "
             "U+007A 'z'\n", False),
            ("two-column checksum file",
             [{"path": SUMS_PATH, "status": 200, "body": "%s  %s\n" % (NEW_DIGEST, NAME)}],
             ["--force"], 1, "", "unable to get shasum details, error:", False),
            ("error page instead of the build",
             [{"path": BINARY_PATH, "status": 404, "body": "404 page not found"}], ["--force"], 1,
             "Updating the agent to the latest version...\n",
             "error on updating client, error:checksum mismatch: the download (18 bytes) has "
             "SHA-256 " + hashlib.sha256(b"404 page not found").hexdigest() +
             ", the published digest is " + NEW_DIGEST + " (HTTP status 404 Not Found)\n", False),
            ("another body with status 200",
             [{"path": BINARY_PATH, "status": 200, "body": "#!/bin/sh\necho evil\n"}],
             ["--force"], 1, "Updating the agent to the latest version...\n",
             "error on updating client, error:checksum mismatch: ", False),
        ]
        for name, faults, args, status, stdout, stderr, replaced in cases:
            with self.subTest(name):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                os.link(self.original, self.exe)
                self.faults(*faults)
                before = self.devstack.log().count("GET " + BINARY_PATH)
                r = self.update(*args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if replaced:
                    self.assert_replaced(r)
                    continue
                if stdout is not None:
                    self.assertEqual(r.stdout, stdout)
                self.assertTrue(r.stderr.startswith(stderr), r.stderr)
                self.assertEqual(r.stderr.count("\n"), status, "one error line: " + r.stderr)
                self.assert_untouched()
                if status == 0:
                    self.assertEqual(self.devstack.log().count("GET " + BINARY_PATH), before,
                                     "no download")

    def test_replaced_executable_runs_and_the_previous_one_stays(self):
        r = self.update("--force")
        self.assert_replaced(r)
        ran = subprocess.run([self.exe], capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.stdout, NEW_BUILD_OUTPUT + "\n")
        previous = subprocess.run([self.exe + ".previous", "version", "-o", "json"],
                                  capture_output=True, text=True, timeout=60,
                                  env={"HOME": self.home.path, "PATH": "/usr/bin:/bin"})
        self.assertEqual(previous.returncode, 0, previous.stderr)
        self.assertIn(GIT_COMMIT, previous.stdout)

    def test_progress_bar_on_a_terminal(self):
        master, slave = pty.openpty()
        try:
            r = self.update("--force", stderr=slave)
            os.close(slave)
            slave = None
            shown = b""
            while select.select([master], [], [], 5)[0]:
                try:
                    piece = os.read(master, 65536)
                except OSError:  # EIO: the terminal's last writer is gone
                    break
                if not piece:
                    break
                shown += piece
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        self.assertEqual(r.returncode, 0, shown)
        text = shown.decode(errors="replace")
        self.assertIn("100% 256.0 KiB / 256.0 KiB", text)
        self.assertRegex(text, r"[0-9.]+ [KMG]?i?B/s")
        self.assertTrue(text.rstrip("\r\n").startswith("\r["), text)


class UpdateFailureTest(UpdateTestCase):

    def test_cut_download_read_only_directory_and_full_disk_leave_the_old_executable(self):
        def file_size_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # inherited: EFBIG instead of a kill
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

        read_only = {}
        if os.geteuid() == 0:
            # Root writes anywhere: run as nobody, for whom the directory is read-only.
            read_only["prefix"] = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        cases = [
            ("cut half-way", [{"path": BINARY_PATH, "cut_after_bytes": CUT_AFTER}], {},
             "error on updating client, error:Get \"%s/binary/%s\": connection closed after %d "
             "of %d body bytes\n" % (self.devstack.env["PORTHOP_DOWNLOAD_URL"], NAME, CUT_AFTER,
                                     len(NEW_BUILD))),
            ("read-only directory", [], read_only,
             "error on updating client, error:cannot create a file in %s: Permission denied\n"
             % self.dir),
            ("disk full", [], {"preexec_fn": file_size_limit},
             "error on updating client, error:cannot write the new executable in %s: File too "
             "large\n" % self.dir),
        ]
        for name, faults, popen, stderr in cases:
            with self.subTest(name):
                self.faults(*faults)
                os.chmod(self.dir, 0o555 if name == "read-only directory" else 0o755)
                r = self.update("--force", **popen)
                os.chmod(self.dir, 0o755)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "Updating the agent to the latest version...\n")
                self.assertEqual(r.stderr, stderr)
                self.assert_untouched()
