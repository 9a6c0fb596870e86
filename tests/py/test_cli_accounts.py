"""The accounts file of kivosmtp-send against the development server: which
file and account win, the secrets it may hold, and its errors."""

import os
import pwd
import re
import resource
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from test_cli import BINARY, PASSWORD, TOOL, USER, DevMail, free_port

EX_CONFIG = 78
MAIL = ["--from", "robot@example.test", "--to", "ops@example.test", "--body", "x"]


def memory_bound():
    """A ceiling on the command's address space, so that a run without the
    bounds fails instead of filling the machine's memory; none under the
    sanitizers, which reserve far more address space than they use."""
    if "KIVOSMTP_SANITIZE:BOOL=ON" in (BINARY / "CMakeCache.txt").read_text():
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


class AccountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="kivosmtp-cli-accounts-"))
        cls.server = DevMail(cls.temp / "mail")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.temp)

    def setUp(self):
        self.server.take()
        self.home = Path(tempfile.mkdtemp(dir=self.temp))
        self.user_file = self.home / "xdg" / "kivosmtp" / "config"
        self.system_file = self.home / "etc-kivosmtp.conf"

    def good(self, port=None):
        """An account's lines that reach the development server."""
        return (f"server localhost\nport {port or self.server.port}\ntls starttls\nca-file {self.server.ca}\n"
                f"user {USER}\n")

    def write(self, path: Path, text: str, mode=0o600) -> Path:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(mode)
        return path

    def run_tool(self, *args, stdin=b"", timeout=60):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}
        env.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / "xdg"),
                   KIVOSMTP_SYSTEM_CONFIG=str(self.system_file))
        return subprocess.run([str(TOOL), *args], input=stdin, capture_output=True, env=env, timeout=timeout,
                              preexec_fn=memory_bound())

    def assert_refused(self, result, reason):
        self.assertEqual(result.returncode, EX_CONFIG, result.stderr)
        stderr = result.stderr.decode()
        self.assertEqual(stderr.count("\n"), 1, stderr)
        self.assertRegex(stderr, "^kivosmtp-send: " + re.escape(str(self.user_file)) + reason)
        self.assertEqual(self.server.take(), [])

    def assert_process_ended(self, pid_file: Path):
        """The process whose pid the command wrote is gone (or a zombie awaiting its new parent)."""
        pid = int(pid_file.read_text())
        for _ in range(1000):
            try:
                state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                return
            if state in ("Z", "X"):
                return
            time.sleep(0.01)
        self.fail(f"process {pid} still runs")

    def assert_delivered(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        received = self.server.take()
        self.assertEqual(len(received), 1)
        envelope = received[0][0]
        self.assertTrue(envelope["tls"])
        self.assertEqual(envelope["login"], USER)

    def test_which_file_and_account_are_used(self):
        wrong = free_port()  # nobody listens: a send through it fails with 75
        secret = f"password {PASSWORD}\n"
        cases = [
            ("the system file alone", None, self.good() + secret, []),
            ("the user file wins over the system file", self.good() + secret,
             self.good(wrong) + secret, []),
            ("an account named default", f"account default\n{self.good()}{secret}",
             self.good(wrong) + secret, []),
            ("account default : NAME", f"account work\n{self.good()}{secret}account other\n"
                                       f"{self.good(wrong)}{secret}account default : work\n", None, []),
            ("--account picks a section; defaults apply to it",
             f"# the shared part\ndefaults\n{self.good(wrong)}{secret}\naccount backup\nport {self.server.port}\n"
             f"account default\n", None, ["--account", "backup"]),
            ("the command line wins over the file", f"account default\n{self.good(wrong)}{secret}", None,
             ["--port", str(self.server.port)]),
            ("quoted values and underscores", f'server "localhost"\nport {self.server.port}\ntls on\n'
                                              f'ca_file {self.server.ca}\nuser {USER}\npassword "{PASSWORD}"\n',
             None, []),
        ]
        for label, user_text, system_text, args in cases:
            with self.subTest(label):
                for path, text in ((self.user_file, user_text), (self.system_file, system_text)):
                    if text is None:
                        path.unlink(missing_ok=True)
                    else:
                        self.write(path, text)
                self.assert_delivered(self.run_tool(*args, *MAIL))

    def test_command_line_lists_replace_the_files(self):
        self.write(self.user_file, self.good() + f"password {PASSWORD}\nfrom other@example.test\n"
                                                 "to archive@example.test\nsubject from the file\n")
        cases = [
            ("the file's sender, recipient and subject", ["--body", "x"], "other@example.test",
             ["archive@example.test"], "from the file"),
            ("the command line's instead", ["--from", "robot@example.test", "--to", "ops@example.test", "--to",
                                            "oncall@example.test", "--subject", "given", "--body", "x"],
             "robot@example.test", ["ops@example.test", "oncall@example.test"], "given"),
        ]
        for label, args, sender, recipients, subject in cases:
            with self.subTest(label):
                result = self.run_tool(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                ((envelope, raw),) = self.server.take()
                self.assertEqual(envelope["mail_from"], sender)
                self.assertEqual(envelope["rcpt_tos"], recipients)
                self.assertIn(f"\r\nSubject: {subject}\r\n".encode(), raw)

    def test_secret_commands(self):
        marker = self.home / "command-stdin"
        cases = [
            ("the first line is the password", f"printf '%s\\nsecond line\\n' '{PASSWORD}'"),
            ("the command's standard input is not the message", f"cat > {marker}; echo '{PASSWORD}'"),
        ]
        for label, command in cases:
            with self.subTest(label):
                self.write(self.user_file, self.good() + f"password-command {command}\n", mode=0o644)
                self.assert_delivered(self.run_tool("--from", "robot@example.test", "--to", "ops@example.test",
                                                    stdin=b"the body\n"))
        self.assertEqual(marker.read_bytes(), b"")

    def test_errors_name_the_file_and_line(self):
        cases = [
            ("an unknown key", "server localhost\nsmtp_host x\n", [], r":2: unknown key 'smtp-host'"),
            ("a key without its value", "\n\nserver\n", [], r":3: 'server' needs a value"),
            ("a bad port", "port http\n", [], r":1: 'port' needs a number"),
            ("a bad tls mode", "tls maybe\n", [], r":1: 'tls' is on, off"),
            ("inheriting from an account below", "account a : b\naccount b\n", [], r":1: account 'b' is not defined"),
            ("an unknown account", "account work\nserver x\n", ["--account", "home"], r": no account 'home'$"),
            ("a failing password command", f"{self.good()}password-command exit 3\n", [],
             r":6: the command 'exit 3' failed \(exit status 3\)"),
            ("a password readable by others", f"{self.good()}password {PASSWORD}\n", [],
             r" holds a password but others may read it \(mode 0640\); make it private: chmod 600 "),
        ]
        for label, text, args, reason in cases:
            with self.subTest(label):
                path = self.write(self.user_file, text, mode=0o640)
                result = self.run_tool(*args, *MAIL)
                self.assertEqual(result.returncode, EX_CONFIG, result.stderr)
                stderr = result.stderr.decode()
                self.assertEqual(stderr.count("\n"), 1, stderr)
                self.assertRegex(stderr, "^kivosmtp-send: " + __import__("re").escape(str(path)) + reason)
        self.user_file.unlink()
        result = self.run_tool("--account", "work", *MAIL)
        self.assertEqual(result.returncode, EX_CONFIG)
        self.assertIn("there is no accounts file", result.stderr.decode())
        self.assertEqual(self.server.take(), [])

    def test_files_that_run_commands_must_be_private(self):
        marker = self.home / "command-ran"
        command = f"password-command touch {marker}; echo '{PASSWORD}'\n"
        nobody = pwd.getpwnam("nobody").pw_uid
        # (label, mode, owner, refusal or None when it is used)
        cases = [
            ("writable by everyone", 0o666, None, r" runs commands or holds a secret but others may change it "
                                                  r"\(mode 0666\); make it private: chmod 600 "),
            ("writable by the group", 0o620, None, r" .* others may change it \(mode 0620\); make it private"),
            ("another user's file", 0o644, nobody, r" runs commands or holds a secret but belongs to another user "
                                                   rf"\(uid {nobody}\); use a file of your own"),
            ("a token command in another user's file", 0o600, nobody, r" .* belongs to another user"),
            ("a private file of this user", 0o600, None, None),
        ]
        for label, mode, owner, reason in cases:
            with self.subTest(label):
                marker.unlink(missing_ok=True)
                self.user_file.unlink(missing_ok=True)
                text = self.good() + (command if "token" not in label else
                                      f"auth xoauth2\ntoken-command touch {marker}; echo x\n")
                path = self.write(self.user_file, text, mode=mode)
                if owner is not None:
                    os.chown(path, owner, -1)
                result = self.run_tool(*MAIL)
                if reason is None:
                    self.assert_delivered(result)
                    self.assertTrue(marker.exists())
                else:
                    self.assert_refused(result, reason)
                    self.assertFalse(marker.exists(), "the command ran")

    def test_inheritance_takes_each_account_once(self):
        self.write(self.user_file, "account b\nserver x\naccount a : b, b\n")
        self.assert_refused(self.run_tool(*MAIL), r":3: account 'b' is named twice$")
        # Each level inherits the one below twice over, through two accounts:
        # copied per parent, its header would be there 2^20 times.
        levels = 20
        text = f"defaults\nheader X-Default: d\naccount l0\n{self.good()}password {PASSWORD}\nheader X-Level: 0\n"
        for i in range(1, levels + 1):
            text += f"account x{i} : l{i - 1}\naccount y{i} : l{i - 1}\naccount l{i} : x{i}, y{i}\n"
        text += f"account default : l{levels}\n"
        self.write(self.user_file, text)
        self.assert_delivered(self.run_tool(*MAIL))
        self.server.take()
        result = self.run_tool(*MAIL[:-2], "--print")
        self.assertEqual(result.returncode, 0, result.stderr[-500:])
        self.assertEqual(result.stdout.count(b"\r\nX-Level: 0\r\n"), 1)
        self.assertEqual(result.stdout.count(b"\r\nX-Default: d\r\n"), 1)

    def test_accounts_file_and_command_output_are_bounded(self):
        pid_file = self.home / "pid"
        secret = f"password {PASSWORD}\n"
        # (label, the file's text or a path it links to, refusal)
        cases = [
            ("a file over 1 MiB", self.good() + secret + "# padding\n" * 120000,
             r" is larger than 1 MiB; an accounts file holds a few settings$"),
            ("a link to /dev/zero", Path("/dev/zero"), r" is larger than 1 MiB"),
            ("a command printing without end", self.good() + "password-command yes\n",
             r":6: the command 'yes' printed more than 64 KiB; it must print the secret alone, on one line$"),
            ("a command that never ends", self.good() + "command-timeout 1\n"
                                                        f"password-command echo $$ > {pid_file}; exec sleep 300\n",
             rf":7: the command 'echo \$\$ > {pid_file}; exec sleep 300' did not finish within 1 s; it was "
             r"killed \(raise command-timeout, or mend the command\)$"),
            ("a bad command-timeout", self.good() + "command-timeout soon\n",
             r":6: 'command-timeout' needs a number of seconds from 1 to 3600$"),
        ]
        for label, text, reason in cases:
            with self.subTest(label):
                pid_file.unlink(missing_ok=True)
                self.user_file.unlink(missing_ok=True)
                if isinstance(text, Path):
                    self.user_file.parent.mkdir(parents=True, exist_ok=True)
                    self.user_file.symlink_to(text)
                else:
                    self.write(self.user_file, text)
                self.assert_refused(self.run_tool(*MAIL), reason)
                if pid_file.exists():
                    self.assert_process_ended(pid_file)
        # The shell ends but leaves a child holding its output: the secret
        # is taken at once and the child ended with it.
        self.write(self.user_file, self.good() + f"password-command (sleep 300; echo late) & echo $! > {pid_file}; "
                                                 f"echo '{PASSWORD}'\n")
        self.assert_delivered(self.run_tool(*MAIL))
        self.assert_process_ended(pid_file)


if __name__ == "__main__":
    unittest.main()
