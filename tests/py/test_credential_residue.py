#!/usr/bin/python3
"""After a refused login no piece of the password, the token or the base64
text that carried them is left on the sending thread's stack. The probe is a
C program on libkivosmtp.so, as a host process uses it; the server is the
aiosmtpd peer, which refuses the wrong secret."""

import base64
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from test_cli import BINARY, PYTHON, SOURCE

PROBE = BINARY / "tests" / "residue" / "residue_probe"
USER = "residue-user@example.test"
RUNS = 10


def encoded_secret_part(framing: bytes, secret: bytes, end: bytes = b"") -> str:
    """The base64 of framing + secret + end from the first character that
    encodes a byte of the secret (what comes before is no secret)."""
    text = base64.b64encode(framing + secret + end).decode()
    return text[len(framing) // 3 * 4:]


class CredentialResidueTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="kivosmtp-residue-")
        store = Path(cls.temp.name) / "store"
        store.mkdir()
        token = Path(cls.temp.name) / "token"
        token.write_text("ya29.TheRightTokenOnly")
        cls.server = subprocess.Popen(
            [PYTHON, str(SOURCE / "tests" / "peers" / "smtp_server.py"), "--store", str(store),
             "--user", USER, "--password", "Correct-Horse-Battery-Staple-42", "--token-file", str(token)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("READY "):
            cls.server.kill()
            raise RuntimeError("smtp_server.py did not start: " + line + cls.server.stderr.read())
        cls.port = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.communicate(timeout=20)
        cls.temp.cleanup()

    def test_refused_logins_leave_no_secret_on_the_stack(self):
        self.assertTrue(PROBE.exists(), f"{PROBE} was not built")
        password = b"qZ7wrongPASSWORDxK9m4Lp2Vt8Ry"
        token = b"ya29.WrongTokenVx83kLq0Zp4Tn6Wm2Ys9Ub5Rc1Hd7Jf"
        user = USER.encode()
        cases = [
            ("login", password, encoded_secret_part(b"", password)),
            ("plain", password, encoded_secret_part(b"\0" + user + b"\0", password)),
            ("xoauth2", token, encoded_secret_part(b"user=" + user + b"\x01auth=Bearer ", token, b"\x01\x01")),
        ]
        for mechanism, secret, encoded in cases:
            with self.subTest(mechanism):
                result = subprocess.run(
                    [str(PROBE), str(self.port), mechanism, USER, secret.decode(), str(RUNS), secret.decode(),
                     encoded], capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                # Every run was refused, so the login ran its whole course.
                self.assertEqual([line for line in lines if line.startswith("sent ")], ["sent -1"] * RUNS,
                                 result.stdout)
                self.assertEqual([line for line in lines if line.startswith("found ")], [], result.stdout)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
