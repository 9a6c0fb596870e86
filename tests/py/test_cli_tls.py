"""kivosmtp-send's TLS flags, error texts and sysexits.h statuses, each from
a real condition: aiosmtpd servers with a private test CA, a listener that
never speaks, a port nobody listens on, a name that does not resolve."""

import base64
import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import serialization

from test_cli import PYTHON, SOURCE, TOOL, free_port, parse

PEERS = SOURCE / "tests" / "peers"
USER = "robot@example.test"
PASSWORD = "s3cret pass"
SENDER = ["--from", "robot@example.test", "--to", "ops@example.test", "--body", "x"]

# sysexits.h
EX_USAGE, EX_DATAERR, EX_NOHOST, EX_UNAVAILABLE = 64, 65, 68, 69
EX_IOERR, EX_TEMPFAIL, EX_PROTOCOL, EX_NOPERM = 74, 75, 76, 77


class Peer:
    """One aiosmtpd peer script in its own store directory."""

    def __init__(self, directory: Path, script: str, *args):
        directory.mkdir(parents=True)
        self.directory = directory
        self.process = subprocess.Popen([PYTHON, str(PEERS / script), "--store", str(directory), *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY "):
            self.process.kill()
            raise RuntimeError(f"{script} did not start: {line}{self.process.stderr.read()}")
        self.port = int(line.split()[1])

    def take(self, suffix=".env"):
        """(envelope text, raw message) of each message since the last call."""
        received = []
        for envelope in sorted(self.directory.glob("*" + suffix)):
            eml = envelope.with_suffix(".eml")
            received.append((envelope.read_text(), eml.read_bytes()))
            envelope.unlink()
            eml.unlink()
        return received

    def stop(self):
        self.process.terminate()
        self.process.communicate(timeout=20)


def spki_pin(pem: Path) -> str:
    certificate = x509.load_pem_x509_certificate(pem.read_bytes())
    der = certificate.public_key().public_bytes(serialization.Encoding.DER,
                                                serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256//" + base64.b64encode(hashlib.sha256(der).digest()).decode()


def run_tool(*args, stdin=b"", env=None):
    environment = dict(os.environ)
    # Only the flags decide what is trusted here.
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        environment.pop(name, None)
    environment.update(env or {})
    return subprocess.run([str(TOOL), *args], input=stdin, capture_output=True, env=environment, timeout=60)


class TlsFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="kivosmtp-cli-tls-"))
        cls.ca_dir = cls.temp / "ca"
        subprocess.run(["bash", str(PEERS / "make_test_ca.sh"), str(cls.ca_dir)], check=True,
                       capture_output=True)
        cls.ca = cls.ca_dir / "ca.pem"
        cls.peers = []

        def tls_peer(name, cert, *args):
            peer = Peer(cls.temp / name, "smtp_server.py", "--cert", str(cls.ca_dir / f"{cert}.pem"),
                        "--key", str(cls.ca_dir / f"{cert}.key"), *args)
            cls.peers.append(peer)
            return peer

        # Implicit TLS on a port the kernel picks, never 465.
        cls.implicit = tls_peer("implicit", "server", "--implicit-tls")
        cls.starttls = tls_peer("starttls", "server", "--starttls", "--auth-require-tls",
                                "--user", USER, "--password", PASSWORD)
        cls.untrusted = tls_peer("untrusted", "untrusted", "--implicit-tls")
        cls.wrongname = tls_peer("wrongname", "wrongname", "--implicit-tls")
        cls.tls12 = tls_peer("tls12", "server", "--implicit-tls", "--tls-max", "1.2")
        cls.policy = Peer(cls.temp / "policy", "policy_smtp.py")
        cls.peers.append(cls.policy)

    @classmethod
    def tearDownClass(cls):
        for peer in cls.peers:
            peer.stop()
        shutil.rmtree(cls.temp)

    def setUp(self):
        for peer in self.peers:
            peer.take(".json" if peer is self.policy else ".env")

    def at(self, peer, *args):
        return ["--server", "localhost", "--port", str(peer.port), *args]

    def assert_status(self, result, status):
        self.assertEqual(result.returncode, status, result.stderr.decode(errors="replace"))


class TlsOptionsTest(TlsFixture):
    def test_trusted_servers_deliver_over_tls(self):
        hashed = self.temp / "hashed"
        hashed.mkdir()
        shutil.copy(self.ca, hashed / "ca.pem")
        subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)
        pin = spki_pin(self.ca_dir / "server.pem")
        cases = [
            ("implicit TLS on another port, private CA", self.implicit,
             ["--tls", "implicit", "--ca-file", str(self.ca)]),
            ("--tls=implicit with a hashed CA directory", self.implicit, ["--tls=implicit", "--ca-dir", str(hashed)]),
            ("a matching pin among others", self.implicit,
             ["--tls", "implicit", "--ca-file", str(self.ca), "--pin-sha256", "sha256//" + "A" * 43 + "=",
              "--pin-sha256", pin]),
            ("TLS 1.3 at least", self.implicit, ["--tls", "implicit", "--ca-file", str(self.ca), "--tls-min", "1.3"]),
            ("TLS 1.2 at least, server stops at 1.2", self.tls12,
             ["--tls", "implicit", "--ca-file", str(self.ca), "--tls-min", "1.2"]),
            ("STARTTLS and a login", self.starttls,
             ["--tls", "starttls", "--ca-file", str(self.ca), "--user", USER, "--password-env", "CLI_SECRET"]),
        ]
        for label, peer, args in cases:
            with self.subTest(label):
                result = run_tool(*self.at(peer, *args), *SENDER, env={"CLI_SECRET": PASSWORD})
                self.assert_status(result, 0)
                received = peer.take()
                self.assertEqual(len(received), 1)
                self.assertIn("tls 1", received[0][0].splitlines())

    def test_refused_certificates_and_keys_say_why_and_what_to_do(self):
        cases = [
            ("issued by an unknown CA", self.untrusted, [],
             "certificate for localhost is not trusted (unable to get local issuer certificate); "
             "trust its CA with --ca-file"),
            ("the system store does not hold the private CA", self.implicit, [],
             "certificate for localhost is not trusted (unable to get local issuer certificate); "
             "trust its CA with --ca-file"),
            ("another name", self.wrongname, ["--ca-file", str(self.ca)],
             "certificate for localhost does not name localhost"),
            ("a wrong pin", self.implicit,
             ["--ca-file", str(self.ca), "--pin-sha256", spki_pin(self.ca_dir / "untrusted.pem")],
             "the public key of localhost matches none of the --pin-sha256 values"),
        ]
        for label, peer, args, reason in cases:
            with self.subTest(label):
                result = run_tool(*self.at(peer, "--tls", "implicit", *args), *SENDER)
                self.assert_status(result, EX_NOPERM)
                self.assertEqual(result.stderr.decode().count("\n"), 1, result.stderr)
                self.assertIn("send failed: " + reason, result.stderr.decode())
                self.assertEqual(peer.take(), [])

    def test_the_wrong_tls_mode_says_which_to_use(self):
        cases = [
            ("STARTTLS against TLS from the first byte: the server waits in silence", self.implicit,
             ["--tls", "starttls", "--timeout", "1"], EX_TEMPFAIL, "try --tls implicit"),
            ("TLS from the first byte against a plain greeting", self.starttls, ["--tls", "implicit"], EX_PROTOCOL,
             f"if localhost port {self.starttls.port} expects STARTTLS, use --tls starttls"),
        ]
        for label, peer, args, status, hint in cases:
            with self.subTest(label):
                result = run_tool(*self.at(peer, "--ca-file", str(self.ca), *args), *SENDER)
                self.assert_status(result, status)
                self.assertIn(hint, result.stderr.decode())
                self.assertEqual(peer.take(), [])

    def test_default_port_follows_the_tls_mode(self):
        # Nothing may listen on these ports in a test: the refusal names the
        # port the mode chose. The private network namespace (unshare -n)
        # keeps this from reaching a server of the machine.
        if shutil.which("unshare") is None:
            self.fail("unshare (util-linux) is needed")
        for args, port in ((["--tls", "starttls"], 587), (["--tls", "implicit"], 465), (["--tls", "none"], 25), ([], 25)):
            with self.subTest(args=args):
                result = subprocess.run(
                    ["unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$@\"", "-", str(TOOL),
                     "--server", "127.0.0.1", *args, *SENDER], capture_output=True, timeout=60)
                self.assert_status(result, EX_TEMPFAIL)
                self.assertIn(f"connection to 127.0.0.1 port {port} refused", result.stderr.decode())


class ExitStatusTest(TlsFixture):
    def test_every_status_from_a_real_condition(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # connections complete in the backlog; nobody ever answers
        self.addCleanup(silent.close)
        directory = self.temp / "a-directory"
        directory.mkdir(exist_ok=True)
        policy = ["--server", "127.0.0.1", "--port", str(self.policy.port), "--from", "robot@example.test"]
        cases = [
            ("usage: an unknown TLS mode", ["--server", "localhost", "--tls=always", *SENDER], b"",
             EX_USAGE, r"--tls must be starttls, implicit or none"),
            ("data: a NUL byte in the body", [*policy, "--to", "ops@example.test", "--body-file", "-"],
             b"a\0b", EX_DATAERR, r"NUL byte"),
            ("host unknown", ["--server", "no-such-host.invalid", *SENDER], b"", EX_NOHOST,
             r"cannot resolve the server name 'no-such-host\.invalid': Name or service not known"),
            ("permanent refusal of the only recipient", [*policy, "--to", "refuse-me@example.test", "--body", "x"], b"",
             EX_UNAVAILABLE, r"550"),
            ("I/O: the body file is a directory", [*policy, "--to", "ops@example.test", "--body-file",
                                                   str(directory)], b"", EX_IOERR, r"cannot read .*Is a directory"),
            ("I/O: the CA file does not exist", ["--server", "localhost", "--tls", "--ca-file",
                                                  str(self.temp / "missing.pem"), *SENDER], b"", EX_IOERR,
             r"cannot read --ca-file .*missing\.pem: No such file or directory"),
            ("temporary: 451 for the recipient", [*policy, "--to", "defer-me@example.test", "--body", "x"], b"",
             EX_TEMPFAIL, r"451.*try again later"),
            ("temporary: nobody listens", ["--server", "127.0.0.1", "--port", str(free_port()), *SENDER], b"",
             EX_TEMPFAIL, r"connection to 127\.0\.0\.1 port \d+ refused"),
            ("temporary: the server never answers", ["--server", "127.0.0.1", "--port",
                                                     str(silent.getsockname()[1]), "--timeout", "1", *SENDER],
             b"", EX_TEMPFAIL, r"try --tls implicit"),
            ("protocol: TLS 1.3 only against a TLS 1.2 server", self.at(self.tls12, "--tls", "implicit",
                                                                         "--ca-file", str(self.ca), "--tls-min",
                                                                         "1.3", *SENDER),
             b"", EX_PROTOCOL, r"send failed: .*the server may not speak TLS 1\.3"),
            ("permission: a wrong password", self.at(self.starttls, "--tls", "--ca-file", str(self.ca), "--user",
                                                     USER, "--password-env", "CLI_SECRET", *SENDER),
             b"", EX_NOPERM, r"535"),
            ("permission: a login without TLS suggests --tls", self.at(self.starttls, "--user", USER,
                                                                       "--password-env", "CLI_SECRET", *SENDER),
             b"", EX_NOPERM, r"try --tls$"),
        ]
        for label, args, stdin, status, reason in cases:
            with self.subTest(label):
                result = run_tool(*args, stdin=stdin, env={"CLI_SECRET": "wrong"})
                self.assert_status(result, status)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^kivosmtp-send: .*" + reason)
        for peer in self.peers:
            self.assertEqual(peer.take(".json" if peer is self.policy else ".env"), [], "nothing may arrive")

    def test_help_lists_the_statuses(self):
        result = run_tool("--help")
        self.assert_status(result, 0)
        text = result.stdout.decode()
        for status in (0, 64, 65, 68, 69, 74, 75, 76, 77, 78):
            self.assertRegex(text, rf"(?m)^\s+{status}\s+\S")


if __name__ == "__main__":
    unittest.main()
