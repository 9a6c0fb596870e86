"""kivosmtp-send as a user runs it: a subprocess talking to the development
mail server (scripts/devmail.py, on aiosmtpd), its output read by Python's
email package."""

import base64
import email
import email.policy
import errno
import json
import os
import pty
import signal
import termios
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ["KIVOSMTP_SOURCE_DIR"])
BINARY = Path(os.environ["KIVOSMTP_BINARY_DIR"])
TOOL = BINARY / "tools" / "kivosmtp-send"
DEVMAIL = SOURCE / "scripts" / "devmail.py"
PYTHON = "/usr/bin/python3"

USER = "robot@example.test"
PASSWORD = "correct horse battery staple"
TOKEN = "ya29." + "t0k3n-" * 10


def parse(raw: bytes):
    return email.message_from_bytes(raw, policy=email.policy.default)


def text_of(part) -> str:
    """A text part's decoded content with the wire's CRLF line ends as LF."""
    return part.get_content().replace("\r\n", "\n")



def read_terminal_until(terminal, marker, timeout=20.0):
    """What the pty shows until `marker` appears; fails instead of hanging."""
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{marker!r} never appeared on the terminal: {seen!r}")
        ready, _, _ = select.select([terminal], [], [], left)
        if ready:
            try:
                chunk = os.read(terminal, 1024)
            except OSError:  # EIO once the child has closed the terminal
                chunk = b""
            if not chunk:
                raise AssertionError(f"the terminal closed before {marker!r}: {seen!r}")
            seen += chunk
    return seen


def drain_terminal(terminal, timeout=20.0):
    """The rest of what the pty shows until the child closes it."""
    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            continue
        try:
            chunk = os.read(terminal, 1024)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def reap(pid, timeout=20.0):
    """The child's wait status; a child that does not end in time is killed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return status
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    return os.waitpid(pid, 0)[1]


class DevMail:
    """One development server for a test class; each test takes what arrived."""

    def __init__(self, directory: Path, token: str = TOKEN):
        self.directory = directory
        env = dict(os.environ, DEVMAIL_PASSWORD=PASSWORD, DEVMAIL_TOKEN=token)
        self.process = subprocess.Popen(
            [PYTHON, str(DEVMAIL), "--dir", str(directory), "--user", USER],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        self.banner = []
        for line in self.process.stdout:
            if line.startswith("READY "):
                self.port = int(line.split()[1])
                break
            self.banner.append(line)
        else:
            raise RuntimeError("devmail did not start: " + self.process.stderr.read())
        self.ca = directory / "ca.pem"

    def take(self):
        """The messages received since the last call: (envelope, raw bytes)."""
        received = []
        for eml in sorted(self.directory.glob("*.eml")):
            envelope_path = eml.with_suffix(".envelope.json")
            received.append((json.loads(envelope_path.read_text()), eml.read_bytes()))
            eml.unlink()
            envelope_path.unlink()
        return received

    def stop(self):
        self.process.terminate()
        self.process.communicate(timeout=20)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sockets_of(pid: int) -> list:
    """The sockets a process holds open, read from /proc."""
    found = []
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:"):
            found.append(target)
    return found


class CliTestCase(unittest.TestCase):
    token = TOKEN  # the one access token the class's server accepts

    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="kivosmtp-cli-"))
        cls.server = DevMail(cls.temp / "mail", cls.token)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.temp)

    def setUp(self):
        self.server.take()

    def run_tool(self, *args, env=None, stdin=None, secret_env=None):
        environment = dict(os.environ, SSL_CERT_FILE=str(self.server.ca))
        environment.pop("CLI_SECRET", None)
        if secret_env is not None:
            environment["CLI_SECRET"] = secret_env
        environment.update(env or {})
        return subprocess.run([str(TOOL), *args], input=stdin if stdin is not None else b"",
                              capture_output=True, env=environment, timeout=60)

    def server_args(self, *extra):
        return ["--server", "localhost", "--port", str(self.server.port), *extra]

    def write(self, name: str, data: bytes) -> Path:
        path = self.temp / name
        path.write_bytes(data)
        return path

    def assert_sent(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))

    def only_message(self):
        received = self.server.take()
        self.assertEqual(len(received), 1, "exactly one message should arrive")
        envelope, raw = received[0]
        return envelope, parse(raw)


class SendTest(CliTestCase):
    def test_plain_send_delivers_envelope_headers_and_body(self):
        result = self.run_tool(*self.server_args(),
                               "--from", "Alarm Panel <panel@example.test>",
                               "--to", "Ops <ops@example.test>, oncall@example.test",
                               "--cc", "audit@example.test", "--bcc", "archive@example.test",
                               "--subject", "Fan 2 stopped", "--body", "Fan 2 stopped at 03:12.\n.hidden dot\n")
        self.assert_sent(result)
        envelope, message = self.only_message()
        self.assertFalse(envelope["tls"])
        self.assertIsNone(envelope["login"])
        self.assertEqual(envelope["mail_from"], "panel@example.test")
        self.assertEqual(envelope["rcpt_tos"],
                         ["ops@example.test", "oncall@example.test", "audit@example.test", "archive@example.test"])
        self.assertEqual(message["From"].addresses[0].display_name, "Alarm Panel")
        self.assertEqual([a.addr_spec for a in message["To"].addresses], ["ops@example.test", "oncall@example.test"])
        self.assertEqual(message["Cc"].addresses[0].addr_spec, "audit@example.test")
        self.assertIsNone(message["Bcc"], "Bcc recipients travel in the envelope only")
        self.assertEqual(message["Subject"], "Fan 2 stopped")
        self.assertEqual(text_of(message), "Fan 2 stopped at 03:12.\n.hidden dot\n")

    def test_starttls_login_with_each_password_source(self):
        password_file = self.write("password", (PASSWORD + "\n").encode())
        cases = [
            ("password file, trailing newline dropped", ["--password-file", str(password_file)], None),
            ("password from a named environment variable", ["--password-env", "CLI_SECRET"], PASSWORD),
        ]
        for label, secret_args, secret_env in cases:
            with self.subTest(label):
                result = self.run_tool(*self.server_args("--tls", "--auth", "login", "--user", USER, *secret_args),
                                       "--from", "robot@example.test", "--to", "ops@example.test",
                                       "--subject", label, "--body", "over TLS", secret_env=secret_env)
                self.assert_sent(result)
                envelope, message = self.only_message()
                self.assertTrue(envelope["tls"])
                self.assertEqual(envelope["login"], USER)
                self.assertEqual(message["Subject"], label)

    def test_password_prompt_on_the_terminal_does_not_echo(self):
        args = [str(TOOL), *self.server_args("--tls", "--user", USER), "--from", "robot@example.test",
                "--to", "ops@example.test", "--body", "typed password"]
        env = dict(os.environ, SSL_CERT_FILE=str(self.server.ca))
        pid, terminal = pty.fork()
        if pid == 0:  # the child's controlling terminal is the pty
            os.execve(args[0], args, env)
        seen = b""
        status = None
        try:
            seen = read_terminal_until(terminal, b"Password for " + USER.encode() + b": ")
            os.write(terminal, PASSWORD.encode() + b"\n")
            seen += drain_terminal(terminal)
        finally:
            status = reap(pid)
            os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertNotIn(PASSWORD.encode(), seen, "the typed password must not be echoed")
        envelope, _ = self.only_message()
        self.assertEqual(envelope["login"], USER)

    def test_ctrl_c_at_the_password_prompt_gives_the_echo_back(self):
        args = [str(TOOL), *self.server_args("--tls", "--user", USER), "--from", "robot@example.test",
                "--to", "ops@example.test", "--body", "never sent"]
        pid, terminal = pty.fork()
        if pid == 0:
            os.execve(args[0], args, dict(os.environ))
        try:
            read_terminal_until(terminal, b"Password for " + USER.encode() + b": ")
            os.write(terminal, b"\x03")  # the terminal's interrupt character
        finally:
            status = reap(pid)
        try:
            lflag = termios.tcgetattr(terminal)[3]
        finally:
            os.close(terminal)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, status)
        self.assertTrue(lflag & termios.ECHO, "the interrupted prompt must leave the echo on")

    def test_attachment_arrives_byte_for_byte_with_its_name(self):
        data = bytes(range(256)) * 40 + b"\r\n.\r\n\x00tail"  # every byte value, a fake end of data, a NUL
        path = self.write("payload.bin", data)
        result = self.run_tool(*self.server_args("--tls", "--user", USER, "--password-env", "CLI_SECRET"),
                               "--from", "robot@example.test", "--to", "ops@example.test",
                               "--subject", "dump", "--body", "see attachment", "--attach", str(path),
                               "--attach-name", "Prüfbericht März.bin", secret_env=PASSWORD)
        self.assert_sent(result)
        _, message = self.only_message()
        self.assertEqual(message.get_content_type(), "multipart/mixed")
        attachments = list(message.iter_attachments())
        self.assertEqual(len(attachments), 1)
        self.assertEqual(attachments[0].get_content(), data)
        self.assertEqual(attachments[0].get_filename(), "Prüfbericht März.bin")
        self.assertEqual(text_of(message.get_body(("plain",))), "see attachment")

    def test_failed_sends_exit_with_their_status_and_the_reason(self):
        cases = [
            ("wrong password", self.server_args("--tls", "--user", USER, "--password-env", "CLI_SECRET"),
             "wrong", 77, r"535 5\.7\.8 Authentication credentials invalid"),
            ("nobody listens", ["--server", "127.0.0.1", "--port", str(free_port())], None, 75,
             r"connection to 127\.0\.0\.1 port \d+ refused"),
        ]
        for label, args, secret, status, reason in cases:
            with self.subTest(label):
                result = self.run_tool(*args, "--from", "robot@example.test", "--to", "ops@example.test",
                                       "--body", "x", secret_env=secret)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr.decode(), r"^kivosmtp-send: send failed: .*" + reason)
                self.assertEqual(self.server.take(), [])

    def test_verbose_shows_the_dialogue_with_credentials_masked(self):
        result = self.run_tool("-v", *self.server_args("--tls", "--user", USER, "--password-env", "CLI_SECRET"),
                               "--from", "robot@example.test", "--to", "ops@example.test", "--body", "x",
                               secret_env=PASSWORD)
        self.assert_sent(result)
        log = result.stderr.decode()
        self.assertRegex(log, r"kivosmtp-send\[\d+\]: .*MAIL FROM:<robot@example\.test>")
        self.assertIn("STARTTLS", log)
        for secret in (PASSWORD, base64.b64encode(PASSWORD.encode()).decode(), base64.b64encode(USER.encode()).decode()):
            self.assertNotIn(secret, log)
        self.only_message()

    def test_quiet_run_writes_nothing(self):
        result = self.run_tool(*self.server_args(), "--from", "robot@example.test", "--to", "ops@example.test",
                               "--body", "x")
        self.assert_sent(result)
        self.assertEqual((result.stdout, result.stderr), (b"", b""))
        self.only_message()

    def test_body_sources(self):
        body = b"report line one\n.line two begins with a dot\n"
        body_file = self.write("body.txt", body)
        cases = [
            ("--body-file FILE", ["--body-file", str(body_file)], b""),
            ("--body-file - reads standard input", ["--body-file", "-"], body),
            ("standard input without a body flag", [], body),
        ]
        for label, args, stdin in cases:
            with self.subTest(label):
                result = self.run_tool(*self.server_args(), "--from", "robot@example.test",
                                       "--to", "ops@example.test", *args, stdin=stdin)
                self.assert_sent(result)
                _, message = self.only_message()
                self.assertEqual(text_of(message), body.decode())


class OAuthAndPlainTest(CliTestCase):
    """--auth xoauth2 and --auth plain over STARTTLS. The server's token is
    2,500 bytes, past the 1024-byte command buffer and the 1533-byte limit of
    the short base64 encoder."""

    token = "ya29." + "A-b_c" * 499

    def send(self, *args, secret_env=None, verbose=False):
        return self.run_tool(*(["-v"] if verbose else []), *self.server_args("--tls"), "--user", USER, *args,
                             "--from", "robot@example.test", "--to", "ops@example.test", "--body", "x",
                             secret_env=secret_env)

    def test_good_credentials_deliver(self):
        token_file = self.write("token", (self.token + "\n").encode())
        cases = [
            ("xoauth2, token from a file", ["--auth", "xoauth2", "--token-file", str(token_file)], None),
            ("xoauth2, token from the environment", ["--auth", "xoauth2", "--token-env", "CLI_SECRET"], self.token),
            ("plain, password from the environment", ["--auth", "plain", "--password-env", "CLI_SECRET"], PASSWORD),
        ]
        for label, args, secret in cases:
            with self.subTest(label):
                result = self.send(*args, secret_env=secret, verbose=True)
                self.assert_sent(result)
                envelope, _ = self.only_message()
                self.assertTrue(envelope["tls"])
                self.assertEqual(envelope["login"], USER)
                log = result.stderr.decode()
                self.assertIn("AUTH", log)
                used = secret or self.token
                self.assertNotIn(used, log)
                for encoded in (base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()),
                                base64.b64encode(f"user={USER}\1auth=Bearer {self.token}\1\1".encode())):
                    self.assertNotIn(encoded.decode()[:40], log)

    def test_rejected_token_fails_with_the_final_reply(self):
        result = self.send("--auth", "xoauth2", "--token-env", "CLI_SECRET", secret_env="ya29.expired")
        self.assertEqual(result.returncode, 77, result.stderr)
        stderr = result.stderr.decode()
        self.assertRegex(stderr, r"^kivosmtp-send: send failed: .*535 5\.7\.8")
        self.assertIn("401", stderr)
        self.assertNotIn("ya29.expired", stderr)
        self.assertEqual(self.server.take(), [])


class UsageTest(CliTestCase):
    def test_usage_errors_exit_64_with_one_line(self):
        empty = self.write("empty.bin", b"")
        blank_password = self.write("blank", b"\n")
        base = ["--server", "localhost", "--port", str(self.server.port)]
        sender = ["--from", "robot@example.test", "--to", "ops@example.test"]
        cases = [
            ("no server", sender, r"--server is required"),
            ("no sender", base + ["--to", "ops@example.test"], r"--from is required"),
            ("no recipient", base + ["--from", "robot@example.test"], r"at least one recipient"),
            ("password on the command line", base + sender + ["--password", "hunter2"], r"not taken from the command line"),
            ("port out of range", ["--server", "localhost", "--port", "70000"] + sender, r"--port"),
            ("unknown auth type", base + sender + ["--auth", "cram-md5"], r"--auth must be one of"),
            ("login without user", base + sender + ["--auth", "login"], r"needs --user"),
            ("token for a password login", base + sender + ["--user", USER, "--token-env", "CLI_SECRET"],
             r"takes a password"),
            ("unset variable", base + sender + ["--user", USER, "--password-env", "KIVOSMTP_NO_SUCH_VAR"],
             r"KIVOSMTP_NO_SUCH_VAR is not set"),
            ("empty password file", base + sender + ["--user", USER, "--password-file", str(blank_password)],
             r"is empty"),
            ("line break in the subject", base + sender + ["--subject", "hi\r\nBcc: evil@example.test"],
             r"--subject must not contain line breaks"),
            ("address text without address", base + ["--from", "robot@example.test", "--to", "Nobody <>"],
             r"--to holds no address"),
            ("missing attachment", base + sender + ["--attach", str(self.temp / "missing")], r"cannot read attachment",
             74),
            ("empty attachment", base + sender + ["--attach", str(empty)], r"is empty"),
            ("attachment type before any --attach", base + sender + ["--attach-type", "text/plain"],
             r"need --attach"),
            ("unknown option", base + sender + ["--colour"], r"unknown option --colour"),
            ("option without its value", base + sender + ["--subject"], r"--subject needs a value"),
            ("stray argument", base + sender + ["extra"], r"unexpected argument 'extra'"),
        ]
        for label, args, reason, *status in cases:
            with self.subTest(label):
                result = self.run_tool("--body", "x", *args)
                stderr = result.stderr.decode()
                self.assertEqual(result.returncode, status[0] if status else 64, stderr)
                self.assertRegex(stderr, r"^kivosmtp-send: [^\n]*" + reason + r"[^\n]*\n$")
                self.assertEqual(result.stdout, b"")
        self.assertEqual(self.server.take(), [], "no usage error may send anything")

    def test_help_documents_every_flag_with_an_example(self):
        result = self.run_tool("--help")
        self.assertEqual(result.returncode, 0)
        help_text = result.stdout.decode()
        flags = re.findall(r'\{"([a-z-]+)", (?:no|required)_argument',
                           (SOURCE / "tools" / "options.cpp").read_text())
        self.assertGreater(len(flags), 20)
        for flag in set(flags) - {"password", "token"}:  # those two exist only to be refused
            self.assertRegex(help_text, r"--" + flag + r"\b", flag)
        self.assertRegex(help_text, r"Example:\n  .*kivosmtp-send --server")


class PrintTest(CliTestCase):
    """--print: the composed message on stdout, no server contacted."""

    def print_message(self, *args, stdin=None):
        # The port belongs to nobody: any attempt to reach the server would fail.
        result = self.run_tool("--print", "--server", "127.0.0.1", "--port", str(free_port()),
                               "--from", "Robot <robot@example.test>", *args, stdin=stdin)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        self.assertEqual(self.server.take(), [])
        return result.stdout, parse(result.stdout)

    def test_text_bodies_and_subjects_survive_composition(self):
        long_line = "x" * 1500 + "\n"
        cases = [
            ("ascii", "Disk 3 failed", "The array is degraded.\n", "7bit"),
            ("non-ascii subject and body", "Störung: Lüfter 2 – 温度", "Temperatur 71 °C, 温度が高い\n",
             "quoted-printable"),
            ("subject longer than one encoded word", "Ü" * 60, "x\n", "7bit"),
            ("line longer than SMTP allows", "long", long_line, "quoted-printable"),
            ("long non-ASCII line, escapes never split", "utf8", "aé" * 300 + "\n", "quoted-printable"),
            ("trailing white space kept in quoted-printable", "ws", "é \t\nnext = line\nlast \n",
             "quoted-printable"),
            # A bare CR is no line end: base64 keeps it, as for a part.
            ("lone carriage return", "cr", "a\rb\n", "base64"),
            ("dots, equals signs and trailing spaces", "dots", ".\n..two\n= sign \nend\t\n", "7bit"),
            ("body without final line break", "nl", "no newline", "7bit"),
        ]
        for label, subject, body, encoding in cases:
            with self.subTest(label):
                raw, message = self.print_message("--to", "ops@example.test", "--subject", subject, "--body", body)
                self.assertEqual(message["Subject"], subject)
                self.assertEqual(message["Content-Transfer-Encoding"], encoding)
                self.assertEqual(text_of(message), body if body.endswith("\n") else body + "\n")
                self.assertTrue(all(len(line) <= 998 for line in raw.split(b"\r\n")), "SMTP line limit")
                if encoding == "quoted-printable":
                    self.assertTrue(all(len(line) <= 76 for line in raw.split(b"\r\n")[1:]))

    def test_attachment_type_and_name(self):
        pdf = self.write("report.pdf", b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer\n%%EOF\n")
        text = self.write("notes.txt", "plain words, café\n".encode())
        cases = [
            ("type guessed from the contents", pdf, [], "report.pdf", "application/pdf"),
            ("text gets its charset", text, [], "notes.txt", "text/plain"),
            ("type and name overridden", text, ["--attach-type", "text/csv", "--attach-name", 'a "quoted" name.csv'],
             'a "quoted" name.csv', "text/csv"),
            ("non-ASCII name", pdf, ["--attach-name", "Überblick 📈.pdf"], "Überblick 📈.pdf", "application/pdf"),
        ]
        for label, path, extra, name, content_type in cases:
            with self.subTest(label):
                raw, message = self.print_message("--to", "ops@example.test", "--body", "attached\n",
                                                  "--attach", str(path), *extra)
                (attachment,) = message.iter_attachments()
                self.assertEqual(attachment.get_filename(), name)
                self.assertEqual(attachment.get_content_type(), content_type)
                self.assertEqual(attachment.get_payload(decode=True), path.read_bytes())
                if label == "text gets its charset":
                    self.assertEqual(attachment.get_content_charset(), "utf-8")
                boundary = message.get_boundary()
                # The library's: "=_" begins no base64 text or quoted-printable escape.
                self.assertRegex(boundary, r"^=_[0-9a-f]{32}$")

    def test_boundaries_differ_between_runs(self):
        path = self.write("a.txt", b"a\n")
        boundaries = {self.print_message("--to", "o@example.test", "--attach", str(path))[1].get_boundary()
                      for _ in range(3)}
        self.assertEqual(len(boundaries), 3)

    def test_subject_length_limit(self):
        # "Subject: " and 989 characters are the 998 octets a header line may hold.
        raw, message = self.print_message("--to", "ops@example.test", "--subject", "s" * 989, "--body", "x")
        self.assertEqual(message["Subject"], "s" * 989)
        self.assertIn(b"\r\nSubject: " + b"s" * 989 + b"\r\n", raw)
        result = self.run_tool("--print", "--from", "robot@example.test", "--to", "ops@example.test",
                               "--subject", "s" * 990, "--body", "x")
        self.assertEqual(result.returncode, 64, result.stderr)
        self.assertRegex(result.stderr.decode(), r"^kivosmtp-send: --subject is too long\n$")
        # Longer subjects that fold, at white space or between encoded words.
        for subject in ("word " * 299 + "end", "Ü" * 600):
            raw, message = self.print_message("--to", "ops@example.test", "--subject", subject, "--body", "x")
            self.assertEqual(message["Subject"], subject)
            self.assertLessEqual(max(len(line) for line in raw.split(b"\r\n")), 998)

    def test_print_needs_no_server_or_secret(self):
        result = self.run_tool("--print", "--auth", "login", "--user", USER, "--from", "robot@example.test",
                               "--bcc", "hidden@example.test", "--body", "x")
        self.assertEqual(result.returncode, 0, result.stderr)
        message = parse(result.stdout)
        self.assertIsNone(message["Bcc"])
        self.assertEqual(message["From"].addresses[0].addr_spec, "robot@example.test")

    @staticmethod
    def normalized(raw: bytes) -> bytes:
        """The text with what differs from one run to the next (date, message
        id, boundary) replaced by fixed stand-ins."""
        boundary = re.search(rb'boundary="([^"]+)"', raw).group(1)
        raw = raw.replace(boundary, b"BOUNDARY")
        for field in (b"Date", b"Message-Id"):
            raw, count = re.subn(rb"(?m)^" + field + rb": [^\r\n]*\r$", field + b": X\r", raw)
            assert count == 1, f"{field!r} once in the header"
        return raw

    def test_print_opens_no_socket(self):
        """--print composes without a send: while it is held in the middle of
        a large attachment (its output unread), it holds no socket at all."""
        path = self.write("held.bin", os.urandom(8 << 20))
        process = self.print_process("--attach", str(path))
        try:
            ready, _, _ = select.select([process.stdout], [], [], 30)
            self.assertTrue(ready, "no output while the attachment is written")
            time.sleep(0.2)  # the pipe is full: the command waits in a write
            self.assertEqual(sockets_of(process.pid), [])
        finally:
            status, stdout, stderr = self.finish(process)
        self.assertEqual(status, 0, stderr)
        self.assertIsNotNone(parse(stdout)["Message-Id"])

    def print_process(self, *args, stdout=subprocess.PIPE):
        return subprocess.Popen([str(TOOL), "--print", "--from", "robot@example.test", "--to", "ops@example.test",
                                 "--body", "x", *args],
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)

    @staticmethod
    def finish(process, timeout=30):
        """(status, stdout, stderr) of a process that must end by itself."""
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        return process.returncode, stdout, stderr

    def test_streamed_text_is_what_a_server_stores(self):
        """The text is written as the listener reads it, dot-stuffing undone
        wherever its reads cut the dotted lines; a real server's copy of the
        same command line is the reference."""
        payload = os.urandom(3 << 20)
        attachment = self.write("random.bin", payload)
        # Lines that are ".", "..", "...", dotted text and empty, many of them,
        # so that reads end inside them.
        body = "first\n.\n..\n.leading dot\n" + "".join(
            "." * (i % 4) + ("" if i % 5 == 0 else f"line {i}") + "\n" for i in range(40000))
        body_file = self.write("dots.txt", body.encode())
        args = ["--from", "Robot <robot@example.test>", "--to", "ops@example.test", "--subject", "dots",
                "--body-file", str(body_file), "--attach", str(attachment)]
        self.assert_sent(self.run_tool(*self.server_args(), *args))
        ((_, stored),) = self.server.take()
        printed = self.run_tool("--print", *self.server_args(), *args)
        self.assertEqual(printed.returncode, 0, printed.stderr.decode(errors="replace"))
        self.assertEqual(printed.stderr, b"")
        self.assertEqual(self.server.take(), [], "--print must not reach the server")
        self.assertEqual(self.normalized(printed.stdout), self.normalized(stored))
        message = parse(printed.stdout)
        self.assertEqual(text_of(message.get_body(preferencelist=("plain",))), body)
        (part,) = message.iter_attachments()
        self.assertEqual(part.get_payload(decode=True), payload)

    def test_output_that_cannot_be_written_ends_the_send(self):
        """A full disk or a reader that has gone: EX_IOERR with the reason, and
        the dialogue ended by the listener, not left waiting on it."""
        attachment = self.write("big.bin", os.urandom(8 << 20))

        def full_disk():
            with open("/dev/full", "wb") as full:
                return self.finish(self.print_process("--attach", str(attachment), stdout=full))

        def reader_gone():
            process = self.print_process("--attach", str(attachment))
            self.assertEqual(len(process.stdout.read(100)), 100)
            process.stdout.close()
            return self.finish(process)

        cases = [("full disk", full_disk, errno.ENOSPC), ("pipe closed by its reader", reader_gone, errno.EPIPE)]
        for label, run, reason in cases:
            with self.subTest(label):
                status, _, stderr = run()
                self.assertEqual(status, 74, stderr)
                self.assertEqual(stderr.decode(), f"kivosmtp-send: cannot write the message: {os.strerror(reason)}\n")
        attachment.unlink()

    def test_failed_compose_is_not_0_and_says_why(self):
        """No status 0 for a message that could not be made whole, even when
        its start is already on standard output."""
        with self.subTest("attachment that is a directory"):
            status, stdout, stderr = self.finish(self.print_process("--attach", str(self.temp)))
            self.assertEqual(status, 64)
            self.assertRegex(stderr.decode(), r"^kivosmtp-send: attachment .* is not a regular file\n$")
            self.assertEqual(stdout, b"")
        with self.subTest("attachment that shrinks while it is sent"):
            # Output left unread holds the library in the attachment's lines,
            # tens of megabytes before the file's end, until the file is cut.
            path = self.write("shrinks.bin", os.urandom(48 << 20))
            process = self.print_process("--attach", str(path))
            try:
                ready, _, _ = select.select([process.stdout], [], [], 30)
                self.assertTrue(ready, "no output while the attachment is sent")
                os.truncate(path, 0)
            finally:
                status, stdout, stderr = self.finish(process)
            self.assertNotEqual(status, 0)
            self.assertRegex(stderr.decode(), r"^kivosmtp-send: cannot compose the message: Failed to read the "
                                              r"attachment \S*shrinks\.bin[^\n]*\n$")
            self.assertTrue(stdout.startswith(b"Date: "), stdout[:200])
            boundary = re.search(rb'boundary="([^"]+)"', stdout).group(1)
            self.assertNotIn(b"--" + boundary + b"--", stdout, "a cut message has no closing boundary")
            path.unlink()

    def test_reader_slower_than_the_timeout_still_gets_the_whole_message(self):
        """The listener writes at the pace of whoever reads standard output; a
        pager that holds it longer than --timeout must not cut the message."""
        payload = os.urandom(48 << 20)
        path = self.write("slow.bin", payload)
        process = self.print_process("--timeout", "1", "--attach", str(path))
        try:
            time.sleep(5)  # nothing read: the listener, and the library behind it, wait
        finally:
            status, stdout, stderr = self.finish(process, timeout=120)
        self.assertEqual(status, 0, stderr)
        # The attachment's part decoded by hand: the email parser takes long on 66 MB.
        boundary = re.search(rb'boundary="([^"]+)"', stdout).group(1)
        parts = stdout.split(b"\r\n--" + boundary)
        # The closing delimiter's CRLF, then the one the end of data begins with.
        self.assertEqual(parts[-1], b"--\r\n\r\n")
        head, lines = parts[2].split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Transfer-Encoding: base64", head)
        self.assertEqual(base64.b64decode(lines), payload)
        path.unlink()


class DevMailSpoolTest(unittest.TestCase):
    def test_restart_never_overwrites_a_kept_message(self):
        with tempfile.TemporaryDirectory(prefix="kivosmtp-spool-") as temp:
            spool = Path(temp)
            kept = spool / "0002.eml"  # 0001 was deleted, 0002 is still there
            kept.write_bytes(b"Subject: kept\r\n\r\nkept\r\n")
            server = DevMail(spool)
            try:
                result = subprocess.run([str(TOOL), "--server", "127.0.0.1", "--port", str(server.port),
                                         "--from", "robot@example.test", "--to", "ops@example.test",
                                         "--subject", "new", "--body", "x"],
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            finally:
                server.stop()
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(kept.read_bytes(), b"Subject: kept\r\n\r\nkept\r\n")
            self.assertEqual(parse((spool / "0003.eml").read_bytes())["Subject"], "new")

    def test_busy_port_is_one_line(self):
        with tempfile.TemporaryDirectory(prefix="kivosmtp-spool-") as temp, socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            result = subprocess.run([PYTHON, str(DEVMAIL), "--dir", temp, "--port", str(port)],
                                    capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"devmail: port {port} is in use; pick another with --port, "
                                        "or --port 0 for any free one\n")
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
