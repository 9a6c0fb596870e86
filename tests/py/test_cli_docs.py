"""The command's manual pages and bash completion, as `cmake --install` lays
them out: rendered by man(1) without warnings, covering every flag, key and
exit status, and a completion that bash loads and answers with."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from test_cli import BINARY, SOURCE

STATUSES = (0, 64, 65, 68, 69, 74, 75, 76, 77, 78)


def render(page: Path) -> str:
    result = subprocess.run(["man", "-l", "--warnings", "--no-hyphenation", "--no-justification", "-E", "UTF-8",
                             "-P", "cat", str(page)],
                            capture_output=True, env=dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8"), timeout=60)
    if result.returncode != 0 or result.stderr:
        raise AssertionError(f"man -l {page.name}: {result.stderr.decode(errors='replace')}")
    # Overstrike (bold, underline) out.
    return re.sub(r".\x08", "", result.stdout.decode()).replace("‐", "-")


class DocsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("man") is None:
            raise AssertionError("man (man-db) is needed")
        cls.prefix = Path(tempfile.mkdtemp(prefix="kivosmtp-docs-"))
        subprocess.run(["cmake", "--install", str(BINARY), "--prefix", str(cls.prefix)], check=True,
                       capture_output=True, timeout=120)
        cls.man = cls.prefix / "share" / "man"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def test_pages_render_and_cover_the_flags_and_statuses(self):
        send = render(self.man / "man1" / "kivosmtp-send.1")
        flags = set(re.findall(r'\{"([a-z0-9-]+)", (?:no|required|optional)_argument',
                               (SOURCE / "tools" / "options.cpp").read_text())) - {"password", "token"}
        self.assertGreater(len(flags), 30)
        for flag in sorted(flags):
            self.assertRegex(send, r"--" + re.escape(flag) + r"\b", flag)
        for page in ("man1/kivosmtp-send.1", "man1/kivosmtp-sendmail.1"):
            text = send if page.endswith("send.1") else render(self.man / page)
            for status in STATUSES:
                self.assertRegex(text, rf"\b{status}\b", f"{page} lacks exit status {status}")
        sendmail = render(self.man / "man1" / "kivosmtp-sendmail.1")
        for flag in ("-t", "-i", "-oi", "-f", "-F", "-v", "-bm"):
            self.assertRegex(sendmail, r"(?m)^\s+(?:\S+ ?\S*, )*" + re.escape(flag) + r"\b", flag)

    def test_accounts_page_names_every_key(self):
        conf = render(self.man / "man5" / "kivosmtp.conf.5")
        source = (SOURCE / "tools" / "accounts_parser.cpp").read_text()
        keys = set()
        for table in re.findall(r"k(?:Flag|Switch)Keys\[\] = \{(.*?)\};", source, re.S):
            keys |= set(re.findall(r'"([a-z-]+)"', table))
        keys |= set(re.findall(r'\{"([a-z-]+)", SecretKind', source))
        keys |= set(re.findall(r'key == "([a-z-]+)"', source))
        self.assertGreater(len(keys), 20)
        for key in sorted(keys | {"tls", "defaults", "account"}):
            self.assertRegex(conf, r"\b" + re.escape(key) + r"\b", key)

    def test_sendmail_name_is_installed(self):
        link = self.prefix / "bin" / "kivosmtp-sendmail"
        self.assertEqual(os.readlink(link), "kivosmtp-send")
        # Sendmail's command line: -q is one of its flags, and refused by name.
        result = subprocess.run([str(link), "-q"], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 64)
        self.assertRegex(result.stderr.decode(), r"^kivosmtp-sendmail: -q: only sending is supported")

    def test_bash_completion(self):
        framework = Path("/usr/share/bash-completion/bash_completion")
        if not framework.exists():
            raise AssertionError("bash-completion is needed (scripts/setup.sh installs it)")
        completion = self.prefix / "share" / "bash-completion" / "completions" / "kivosmtp-send"
        home = self.prefix / "home"
        (home / ".config" / "kivosmtp").mkdir(parents=True)
        (home / ".config" / "kivosmtp" / "config").write_text("account work\nserver a\naccount home\nserver b\n")
        cases = [
            ("kivosmtp-send --tl", "--tls --tls-min"),
            ("kivosmtp-send --tls ", "implicit none starttls"),
            ("kivosmtp-send --tls-min ", "1.2 1.3"),
            ("kivosmtp-send --auth x", "xoauth2"),
            ("kivosmtp-send --account ", "home work"),
            ("kivosmtp-send --server ", ""),
        ]
        for line, expected in cases:
            with self.subTest(line):
                words = line.split(" ")
                script = (f"source {framework}; source {completion}; "
                          f"COMP_WORDS=({' '.join(repr(w) for w in words)}); COMP_CWORD={len(words) - 1}; "
                          "_kivosmtp_send; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | tr '\\n' ' '")
                result = subprocess.run(["bash", "-c", script], capture_output=True, timeout=60,
                                        env={"HOME": str(home), "PATH": os.environ["PATH"]})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode().strip(), expected)


if __name__ == "__main__":
    unittest.main()
