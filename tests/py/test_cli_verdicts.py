#!/usr/bin/python3
"""kivosmtp-send's exit status for the failures a retrying caller must not
retry, against real peers (aiosmtpd, a TLS 1.2-only server) and a scripted
one for a handshake a real server does not break: a server that never
offers STARTTLS fails for good (RFC 3207: its 454 is no temporary state of a
server that offers it), a TLS version the server does not speak is a
protocol failure, and one broken handshake has one status whichever way
TLS was entered."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from test_cli_tls import EX_PROTOCOL, EX_TEMPFAIL, EX_UNAVAILABLE, PEERS, PYTHON, SENDER, Peer, run_tool


class ScriptedPeer:
    """tests/peers/scripted_smtp.py playing one transcript once."""

    def __init__(self, directory: Path, transcript: str, ca_dir: Path):
        script = directory / "script.txt"
        script.write_text(transcript)
        self.process = subprocess.Popen(
            [PYTHON, str(PEERS / "scripted_smtp.py"), "--script", str(script), "--cert",
             str(ca_dir / "server.pem"), "--key", str(ca_dir / "server.key"), "--timeout", "20"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY "):
            self.process.kill()
            raise RuntimeError("scripted_smtp.py did not start: " + line + self.process.stderr.read())
        self.port = int(line.split()[1])

    def stop(self):
        self.process.kill()
        self.process.communicate(timeout=20)


STARTTLS_OFFER = "reply 220 mail.test ESMTP\nexpect EHLO\nreply 250-mail.test\nreply 250 STARTTLS\nexpect STARTTLS\n"
# Not TLS: the client's handshake reads a record that is none.
GARBAGE = "read 5\nsend garbage\\r\\n\nclose\n"


class VerdictStatusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp_dir = tempfile.TemporaryDirectory(prefix="kivosmtp-cli-verdicts-")
        cls.temp = Path(cls.temp_dir.name)
        cls.ca_dir = cls.temp / "ca"
        subprocess.run(["bash", str(PEERS / "make_test_ca.sh"), str(cls.ca_dir)], check=True, capture_output=True)
        cls.ca = cls.ca_dir / "ca.pem"
        tls = ["--cert", str(cls.ca_dir / "server.pem"), "--key", str(cls.ca_dir / "server.key")]
        # aiosmtpd without a certificate offers no STARTTLS and answers it 454.
        cls.plain = Peer(cls.temp / "plain", "smtp_server.py")
        cls.starttls12 = Peer(cls.temp / "starttls12", "smtp_server.py", *tls, "--starttls", "--tls-max", "1.2")
        cls.implicit12 = Peer(cls.temp / "implicit12", "smtp_server.py", *tls, "--implicit-tls", "--tls-max", "1.2")
        cls.peers = [cls.plain, cls.starttls12, cls.implicit12]

    @classmethod
    def tearDownClass(cls):
        for peer in cls.peers:
            peer.stop()
        cls.temp_dir.cleanup()

    def send(self, port, *args):
        return run_tool("--server", "localhost", "--port", str(port), "--ca-file", str(self.ca), *args, *SENDER)

    def test_permanent_configuration_failures_are_not_retried(self):
        cases = [
            ("STARTTLS required, the server never offers it", self.plain, ["--tls", "starttls"], EX_UNAVAILABLE,
             "454"),
            ("TLS 1.3 required, the server stops at 1.2 (STARTTLS)", self.starttls12,
             ["--tls", "starttls", "--tls-min", "1.3"], EX_PROTOCOL, "Failed to start SSL connection"),
            ("TLS 1.3 required, the server stops at 1.2 (implicit TLS)", self.implicit12,
             ["--tls", "implicit", "--tls-min", "1.3"], EX_PROTOCOL, "Failed to start SSL connection"),
        ]
        for label, peer, args, status, text in cases:
            with self.subTest(label):
                result = self.send(peer.port, *args)
                stderr = result.stderr.decode(errors="replace")
                self.assertEqual(result.returncode, status, stderr)
                self.assertNotEqual(result.returncode, EX_TEMPFAIL, stderr)
                self.assertIn(text, stderr)
                self.assertNotIn("temporary", stderr)

    def test_one_broken_handshake_has_one_status(self):
        statuses = {}
        for label, transcript, mode in [("after STARTTLS", STARTTLS_OFFER + "reply 220 go ahead\n" + GARBAGE,
                                         "starttls"),
                                        ("on implicit TLS", GARBAGE, "implicit")]:
            with self.subTest(label):
                directory = self.temp / mode
                directory.mkdir()
                peer = ScriptedPeer(directory, transcript, self.ca_dir)
                try:
                    result = self.send(peer.port, "--tls", mode)
                finally:
                    peer.stop()
                self.assertIn("Failed to start SSL connection", result.stderr.decode(errors="replace"))
                statuses[label] = result.returncode
        self.assertEqual(statuses, {"after STARTTLS": EX_PROTOCOL, "on implicit TLS": EX_PROTOCOL})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
