"""The account and information commands against the devstack console."""

import base64
import json
import os
import stat
import unittest

import yaml

from harness import (ACCOUNT_EMAIL, ACCOUNT_TOKEN, DevstackTestCase, Home, base_scenario,
                     run_porthop)


class LoginTest(DevstackTestCase):

    def test_login_stores_credentials_owner_only(self):
        r = self.login("dev")
        self.assertEqual(r.stdout, "Login Succeeded!\n")
        mode = stat.S_IMODE(os.stat(self.home.config).st_mode)
        self.assertEqual(mode, 0o600)
        stored = self.home.read_config()
        self.assertEqual(stored["agent_name"], "dev")
        self.assertEqual(stored["email"], ACCOUNT_EMAIL)
        self.assertEqual(stored["token"],
                         "BASE64/" + base64.b64encode(ACCOUNT_TOKEN.encode()).decode())
        self.assertEqual(stored["zone"], "in-blr")
        with open(self.home.config) as f:
            self.assertNotIn(ACCOUNT_TOKEN, f.read())

        info = self.porthop("info")
        self.assertEqual(info.returncode, 0)
        self.assertEqual(info.stdout,
                         "\nAgent Details:\n--------------\n"
                         "Agent Name   dev                \n"
                         "Email        user@example.com   \n"
                         "Zone         in-blr             \n")

    def test_wrong_token_keeps_old_settings(self):
        self.login("dev")
        with open(self.home.config, "rb") as f:
            before = f.read()
        r = self.porthop("login", "--email", ACCOUNT_EMAIL, "--token", "wrong-token")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(
            "Login failed. error: failed with status code. [status: 401 Unauthorized, "
            "statusCode: 401, body: "), r.stderr)
        self.assertNotIn("wrong-token", r.stderr)
        with open(self.home.config, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_login_without_agent_name_is_not_configured(self):
        self.login(agent_name=None)
        self.assertEqual(self.home.read_config()["agent_name"], "")
        self.assertEqual(self.porthop("info").stdout, "agent is not configured\n")

    def test_missing_required_flag_is_parser_error(self):
        r = self.porthop("login", "--email", ACCOUNT_EMAIL)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
        self.assertIn("--token", r.stderr)
        self.assertFalse(os.path.exists(self.home.config))

    def test_logout_keeps_zone(self):
        self.login("dev")
        self.assertEqual(self.porthop("set", "zone", "us-east").returncode, 0)
        r = self.porthop("logout")
        self.assertEqual((r.returncode, r.stdout), (0, "Logout Succeeded!\n"))
        self.assertEqual(self.home.read_config(),
                         {"agent_name": "", "email": "", "token": "", "zone": "us-east"})

    def test_unwritable_home_fails_login(self):
        blocker = os.path.join(self.home.path, "file")
        with open(blocker, "w") as f:
            f.write("not a directory")
        r = self.porthop("login", "--email", ACCOUNT_EMAIL, "--token", ACCOUNT_TOKEN,
                         env={"HOME": blocker})
        self.assertEqual(r.returncode, 1)
        self.assertIn("error on creating config directory in to disk", r.stderr)
        self.assertIn("error on writing config file in to disk", r.stderr)
        self.assertNotIn("Succeeded", r.stdout, "no success line when nothing was saved")
        r = self.porthop("-c", os.path.join(blocker, "settings.yaml"), "logout")
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("Succeeded", r.stdout, "no success line when nothing was saved")

    def test_save_keeps_links_owner_and_mode_and_never_replaces_other_files(self):
        login = ["login", "--email", ACCOUNT_EMAIL, "--token", ACCOUNT_TOKEN, "--agent-name", "dev"]
        real_dir = os.path.join(self.home.path, "real")
        os.mkdir(real_dir)
        # A link to an existing file: the file is updated, the link stays a link.
        target = os.path.join(real_dir, "settings.yaml")
        with open(target, "w") as f:
            f.write("zone: eu-west\n")
        os.chmod(target, 0o640)
        os.chown(target, 1234, 1234)
        link = os.path.join(self.home.path, "link.yaml")
        os.symlink(target, link)
        r = self.porthop("-c", link, *login)
        self.assertEqual((r.returncode, r.stdout), (0, "Login Succeeded!\n"), r.stderr)
        self.assertTrue(os.path.islink(link))
        st = os.stat(target)
        # Owner and group kept; the token never stays readable by the group or others.
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (1234, 1234, 0o600))
        with open(target) as f:
            text = f.read()
        self.assertIn("agent_name: dev", text)
        self.assertIn("zone: eu-west", text)
        # A dangling link: the file it names is created, owner-only; the link stays.
        dangling = os.path.join(self.home.path, "dangling.yaml")
        created = os.path.join(real_dir, "new.yaml")
        os.symlink(created, dangling)
        r = self.porthop("-c", dangling, *login)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(dangling))
        self.assertEqual(os.stat(created).st_mode & 0o7777, 0o600)
        # Devices and FIFOs are refused (already on reading) and left as they are.
        fifo = os.path.join(self.home.path, "fifo.yaml")
        os.mkfifo(fifo)
        for path in ("/dev/null", fifo):
            r = self.porthop("-c", path, *login, timeout=20)
            self.assertEqual(r.returncode, 1, path)
            self.assertNotIn("Succeeded", r.stdout)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        # A file with another hard link is refused too: a rename would split the two names.
        other = os.path.join(self.home.path, "other-name.yaml")
        os.link(target, other)
        r = self.porthop("-c", target, *login)
        self.assertEqual(r.returncode, 1)
        self.assertIn("has other hard links", r.stderr + r.stdout)
        self.assertNotIn("Succeeded", r.stdout)
        self.assertEqual(os.stat(target).st_ino, os.stat(other).st_ino)

    def test_settings_that_are_not_a_small_regular_file_are_refused(self):
        fifo = os.path.join(self.home.path, "fifo.yaml")
        os.mkfifo(fifo)
        big = os.path.join(self.home.path, "big.yaml")
        with open(big, "w") as f:
            f.write("# " + "x" * (1 << 20) + "\n")
        for path, why in [(fifo, "is not a regular file"), ("/dev/zero", "is not a regular file"),
                          (self.home.path, "is not a regular file"),
                          (big, "is larger than 1 MiB")]:
            # Every command reads the settings first, those that only print included.
            for command in (["info"], ["get"], []):
                r = self.porthop("-c", path, *command, timeout=20)
                self.assertEqual(r.returncode, 1, (path, command))
                self.assertEqual(r.stderr,
                                 "error on reading config file, error:%s %s\n" % (path, why))


class PlanTest(DevstackTestCase):

    def test_plan_tables(self):
        self.login("dev")
        r = self.porthop("plan")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[:4], ["", "Plan Details:", "-------------",
                                     "Plan Name                   pro       "])
        self.assertIn("End-to-End Encryption       Allowed   ", lines)
        self.assertIn("Custom Domains              2         ", lines)
        self.assertIn("Balance Details:", lines)
        self.assertIn("----------------", lines)
        self.assertIn("Plan Status          Active                          ", lines)
        self.assertIn("Valid Till           Thu, 01 Jan 2099 00:00:00 UTC   ", lines)
        self.assertIn("Data Balance         1.50 GiB                        ", lines)
        self.assertIn("Extra Data Balance   0 B                             ", lines)

    def test_plan_json_has_headings_around_arrays(self):
        self.login("dev")
        r = self.porthop("plan", "-o", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        head, rest = r.stdout.split("-------------\n", 1)
        self.assertEqual(head, "\nPlan Details:\n")
        plan_json, balance = rest.split("Balance Details:\n", 1)
        rows = json.loads(plan_json)
        self.assertEqual(rows[0], {"key": "Plan Name", "value": "pro"})
        self.assertEqual(rows[2], {"key": "Custom Domains", "value": 2})
        self.assertTrue(balance.startswith("----------------\n["))

    def test_expired_balance(self):
        self.login("dev")
        self.devstack.admin("PUT", "/balance/" + ACCOUNT_EMAIL,
                            {"validTill": "2001-01-01T00:00:00Z", "dataBalance": 0})
        try:
            r = self.porthop("plan")
        finally:
            self.devstack.admin("PUT", "/balance/" + ACCOUNT_EMAIL,
                                base_scenario()["accounts"][0]["balance"])
        self.assertIn("Plan Status          Expired", r.stdout)
        self.assertIn("Data Balance         0 B", r.stdout)

    def test_plan_needs_login(self):
        r = self.porthop("plan")
        self.assertEqual((r.returncode, r.stderr), (1, "error: login required\n"))

    def test_unknown_output_format_prints_only_headings(self):
        self.login("dev")
        r = self.porthop("plan", "-o", "xml")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "\nPlan Details:\n-------------\n"
                                   "Balance Details:\n----------------\n")

    def test_console_failures(self):
        self.login("dev")
        cases = [
            ({"path": "/api/agentaccess/plan", "status": 500, "body": "boom",
              "content_type": "text/plain"},
             "error: failed with status code. [status: 500 Internal Server Error, "
             "statusCode: 500, body: boom]\n"),
            ({"path": "/api/agentaccess/plan", "status": 200, "body": "<html>",
              "content_type": "text/html"}, "error: "),
            # Control characters from the console are shown as escapes, never sent to the
            # terminal: no colour change, no screen clear, no forged second line.
            ({"path": "/api/agentaccess/plan", "status": 502,
              "body": "\x1b[2J\x1b[31mred\nforged\x9b", "content_type": "text/plain"},
             "error: failed with status code. [status: 502 Bad Gateway, statusCode: 502, "
             "body: \\x1b[2J\\x1b[31mred\\x0aforged\\x9b]\n"),
        ]
        for fault, expected in cases:
            with self.subTest(status=fault["status"]):
                self.devstack.admin("PUT", "/faults", [fault])
                r = self.porthop("plan")
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(expected), r.stderr)
                self.assertEqual(len(r.stderr.strip().split("\n")), 1, r.stderr)

    def test_slow_console_times_out(self):
        self.login("dev")
        self.devstack.admin("PUT", "/faults", [{"path": "/api/agentaccess/plan", "status": 200,
                                                "body": "{}", "delay_ms": 14000}])
        r = self.porthop("plan", timeout=40)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Client.Timeout exceeded", r.stderr)

    def test_console_down(self):
        self.login("dev")
        r = self.porthop("plan", env={"PORTHOP_CONSOLE_URL": "https://127.0.0.1:9"})
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(
            'error: Get "https://127.0.0.1:9/api/agentaccess/plan": dial tcp 127.0.0.1:9: '),
            r.stderr)


class ZoneTest(DevstackTestCase):

    def test_get_zones_without_login(self):
        r = self.porthop("get", "zones")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "NAME      DESCRIPTION      \n"
                                   "in-blr    Bangalore, India   \n"
                                   "us-east   Virginia, USA      \n")

    def test_get_zone_formats(self):
        r = self.porthop("get", "zone", "-o", "yaml")
        zones = yaml.safe_load(r.stdout)
        self.assertEqual([z["name"] for z in zones], ["in-blr", "us-east"])
        r = self.porthop("get", "zone", "-o", "json")
        self.assertEqual(json.loads(r.stdout)[1]["description"], "Virginia, USA")
        self.assertFalse(r.stdout.endswith("\n"))
        self.assertEqual(self.porthop("get", "zone", "-o", "xml").stdout, "")

    def test_set_zone_normalises_argument(self):
        self.login("dev")
        r = self.porthop("set", "zone", "  US-EAST ")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual(self.home.read_config()["zone"], "us-east")
        self.assertEqual(self.porthop("zone").stdout, "Current zone: us-east\n")

    def test_set_unknown_zone_leaves_file(self):
        self.login("dev")
        with open(self.home.config, "rb") as f:
            before = f.read()
        r = self.porthop("set", "zone", "mars-1")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "The selected zone 'mars-1' is not available\n")
        with open(self.home.config, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_plain_token_rewritten_in_stored_form(self):
        self.home.write_config("agent_name: dev\nemail: %s\ntoken: %s\n"
                               % (ACCOUNT_EMAIL, ACCOUNT_TOKEN))
        self.assertEqual(self.porthop("set", "zone", "us-east").returncode, 0)
        stored = self.home.read_config()
        self.assertEqual(stored["token"],
                         "BASE64/" + base64.b64encode(ACCOUNT_TOKEN.encode()).decode())
        self.assertEqual(self.porthop("plan").returncode, 0)

    def test_set_zone_console_error(self):
        r = self.porthop("set", "zone", "in-blr",
                         env={"PORTHOP_CONSOLE_URL": "https://127.0.0.1:9"})
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith("error: "), r.stderr)
        self.assertFalse(os.path.exists(self.home.config))


class SettingsFileTest(unittest.TestCase):
    """Settings-file handling that needs no console."""

    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def run_cmd(self, *args, env=None):
        return run_porthop(list(args), self.home, env)

    def test_defaults_without_file(self):
        r = self.run_cmd("zone")
        self.assertEqual((r.returncode, r.stdout), (0, "Current zone: in-blr\n"))
        self.assertFalse(os.path.exists(self.home.config))

    def test_file_that_is_not_yaml_is_ignored(self):
        self.home.write_config("{{{ this is: [not yaml\n")
        r = self.run_cmd("zone")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "Current zone: in-blr\n", ""))

    def test_malformed_stored_token_is_fatal(self):
        self.home.write_config('agent_name: dev\nemail: a@b.c\ntoken: "BASE64/!!!"\n')
        r = self.run_cmd("zone")
        self.assertEqual(r.returncode, 1)
        self.assertIn(" error on decoding the passwordillegal base64 data at input byte ",
                      r.stderr)

    def test_undecodable_value_is_fatal(self):
        self.home.write_config("agent_name: {nested: map}\n")
        r = self.run_cmd("info")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("error on unmarshal of config, error:"), r.stderr)

    def test_environment_overrides_only_keys_in_file(self):
        self.home.write_config('agent_name: dev\nemail: a@b.c\ntoken: plain\n')
        r = self.run_cmd("info", env={"PHX_ZONE": "us-east", "PHX_AGENT_NAME": "other"})
        self.assertIn("Agent Name   other", r.stdout)
        self.assertIn("Zone         in-blr", r.stdout)
        self.home.write_config('agent_name: dev\nemail: a@b.c\ntoken: plain\nzone: in-blr\n')
        r = self.run_cmd("zone", env={"PHX_ZONE": "us-east"})
        self.assertEqual(r.stdout, "Current zone: us-east\n")

    def test_config_flag_reads_by_extension_writes_yaml(self):
        cfg = os.path.join(self.home.path, "custom.json")
        with open(cfg, "w") as f:
            json.dump({"agent_name": "dev", "email": "a@b.c", "token": "plain-secret"}, f)
        r = self.run_cmd("--config", cfg, "info")
        self.assertIn("Agent Name   dev", r.stdout)
        r = self.run_cmd("--config", cfg, "logout")
        self.assertEqual(r.returncode, 0)
        with open(cfg) as f:
            self.assertEqual(yaml.safe_load(f), {"agent_name": "", "email": "", "token": "",
                                                 "zone": "in-blr"})
        self.assertEqual(stat.S_IMODE(os.stat(cfg).st_mode), 0o600)

    def test_command_line_errors(self):
        cases = [
            (["bogus"], 'Error: unknown command "bogus" for "porthop"'),
            (["set", "zone"], "Error: accepts 1 arg(s), received 0"),
            (["set", "zone", "a", "b"], "Error: accepts 1 arg(s), received 2"),
            (["publish"], "Error: accepts 1 arg(s), received 0"),
            (["zone", "--no-such-flag"], "Error: "),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                r = self.run_cmd(*args)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(first), r.stderr)
                self.assertIn("Usage:", r.stderr)

    def test_version_and_help(self):
        r = self.run_cmd("version", "-o", "yaml")
        doc = yaml.safe_load(r.stdout)
        self.assertEqual(list(doc[0].keys()),
                         ["version", "git_commit", "build_date", "platform", "arch"])
        r = self.run_cmd("version")
        self.assertTrue(r.stdout.startswith("VERSION   GIT COMMIT"), r.stdout)
        r = self.run_cmd()
        self.assertEqual(r.returncode, 0)
        self.assertIn("porthop is the agent of porthop console server (", r.stdout)
        r = self.run_cmd("completion", "bash")
        self.assertIn("complete -o default -F _porthop porthop", r.stdout)
        # "help [command]" is the command's --help.
        for words in ([], ["start"], ["get", "zone"]):
            r = self.run_cmd("help", *words)
            self.assertEqual((r.returncode, r.stdout),
                             (0, self.run_cmd(*words, "--help").stdout), words)
        r = self.run_cmd("help", "nope")
        self.assertEqual(r.returncode, 1)
        self.assertIn('unknown command "nope" for "porthop"', r.stderr)


if __name__ == "__main__":
    unittest.main()
