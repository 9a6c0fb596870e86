"""kivosmtp-sendmail in place of /usr/sbin/sendmail: the way cron, s-nail
and scripts call it, against the development server with an accounts file."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from test_cli import PASSWORD, PYTHON, SOURCE, TOOL, USER, DevMail, parse

SENDMAIL = TOOL.parent / "kivosmtp-sendmail"
EX_USAGE, EX_DATAERR, EX_TEMPFAIL, EX_CONFIG = 64, 65, 75, 78

MESSAGE = (b"From: Robot <robot@example.test>\n"
           b"To: Ops <ops@example.test>, \"Doe, Jane\" <jane@example.test>\n"
           b"Cc: audit@example.test (the auditors)\n"
           b"Bcc: hidden@example.test,\n  archive@example.test\n"
           b"Subject: nightly report\n"
           b"\n"
           b"all good\n")


class SendmailTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="kivosmtp-cli-sendmail-"))
        cls.server = DevMail(cls.temp / "mail")
        cls.home = cls.temp / "home"
        config = cls.home / ".config" / "kivosmtp" / "config"
        config.parent.mkdir(parents=True)
        config.write_text(f"defaults\ntls starttls\nca-file {cls.server.ca}\n\n"
                          f"account devmail\nserver localhost\nport {cls.server.port}\n"
                          f"user {USER}\npassword {PASSWORD}\nfrom robot@example.test\n\n"
                          "account default : devmail\n\n"
                          "account nofrom\nserver localhost\n"
                          f"port {cls.server.port}\n\n"
                          "account noserver\nport 25\n")
        config.chmod(0o600)
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith(("SSL_CERT", "XDG_CONFIG"))}
        cls.env.update(HOME=str(cls.home), KIVOSMTP_SYSTEM_CONFIG=str(cls.temp / "no-system-file"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.temp)

    def setUp(self):
        self.server.take()

    def sendmail(self, *args, stdin=MESSAGE, program=SENDMAIL):
        return subprocess.run([str(program), *args], input=stdin, capture_output=True, env=self.env, timeout=60)

    def delivered(self, result):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        received = self.server.take()
        self.assertEqual(len(received), 1)
        envelope, raw = received[0]
        return envelope, raw, parse(raw)

    def test_t_takes_recipients_from_the_header_and_removes_bcc(self):
        envelope, raw, message = self.delivered(self.sendmail("-t", "-i", "extra@example.test"))
        self.assertEqual(sorted(envelope["rcpt_tos"]),
                         sorted(["ops@example.test", "jane@example.test", "audit@example.test",
                                 "hidden@example.test", "archive@example.test", "extra@example.test"]))
        self.assertEqual(envelope["mail_from"], "robot@example.test")
        self.assertTrue(envelope["tls"])
        self.assertNotIn(b"hidden@example.test", raw)
        self.assertNotIn(b"archive@example.test", raw)
        self.assertIsNone(message["Bcc"])
        self.assertEqual(message["Subject"], "nightly report")
        # Added because the message had neither.
        self.assertIsNotNone(message["Date"].datetime)
        self.assertRegex(message["Message-ID"], r"^<[^<>@\s]+@example\.test>$")
        self.assertEqual(message.get_content().replace("\r\n", "\n"), "all good\n")

    def test_recipients_as_arguments_and_existing_fields_kept(self):
        text = b"Date: Tue, 01 Dec 2026 10:00:00 +0000\nMessage-ID: <kept@example.test>\nTo: a@example.test\n\nhi\n"
        envelope, _, message = self.delivered(self.sendmail("--", "b@example.test", stdin=text))
        self.assertEqual(envelope["rcpt_tos"], ["b@example.test"])  # without -t the header names no recipient
        self.assertEqual(message["Message-ID"], "<kept@example.test>")
        self.assertEqual(message["Date"], "Tue, 01 Dec 2026 10:00:00 +0000")
        self.assertEqual(len(message.get_all("Date")), 1)

    def test_a_lone_dot_ends_the_input_unless_i(self):
        text = b"Subject: dots\n\nfirst\n.\nafter the dot\n"
        cases = [([], "first\n"), (["-i"], "first\n.\nafter the dot\n"), (["-oi"], "first\n.\nafter the dot\n")]
        for flags, body in cases:
            with self.subTest(flags=flags):
                _, _, message = self.delivered(self.sendmail(*flags, "ops@example.test", stdin=text))
                self.assertEqual(message.get_content().replace("\r\n", "\n"), body)

    def test_sender_and_full_name_flags(self):
        text = b"Subject: no From field\n\nbody\n"
        cases = [
            (["-f", "backup@example.test", "-F", "Backup Job"], "backup@example.test", "Backup Job <backup@example.test>"),
            (["-fbackup@example.test", "-FMüller, Backup"], "backup@example.test",
             "\"Müller, Backup\" <backup@example.test>"),
            (["-r", "cron@example.test"], "cron@example.test", "cron@example.test"),
            # Neither -f nor the account: the From field's address.
        ]
        for flags, mail_from, from_field in cases:
            with self.subTest(flags=flags):
                envelope, _, message = self.delivered(self.sendmail(*flags, "ops@example.test", stdin=text))
                self.assertEqual(envelope["mail_from"], mail_from)
                self.assertEqual(str(message["From"]), from_field)
        envelope, _, _ = self.delivered(self.sendmail("--account", "nofrom", "ops@example.test"))
        self.assertEqual(envelope["mail_from"], "robot@example.test")
        self.assertEqual(envelope["login"], None)

    def test_local_mail_system_flags_are_accepted(self):
        result = self.sendmail("-oem", "-odi", "-bm", "-oi", "-B8BITMIME", "-v", "ops@example.test")
        self.delivered(result)
        self.assertIn("MAIL FROM:<robot@example.test>", result.stderr.decode())
        self.assertNotIn(PASSWORD, result.stderr.decode())

    def test_a_link_named_sendmail(self):
        link = self.temp / "bin" / "sendmail"
        link.parent.mkdir(exist_ok=True)
        link.unlink(missing_ok=True)
        link.symlink_to(TOOL)
        envelope, _, _ = self.delivered(self.sendmail("-t", program=link))
        self.assertIn("ops@example.test", envelope["rcpt_tos"])

    def test_cron_style_pipe(self):
        # How Debian's cron mails a job's output.
        text = (b"From: root (Cron Daemon)\nTo: ops@example.test\nSubject: Cron <root@host> backup.sh\n"
                b"Content-Type: text/plain; charset=UTF-8\n\nbackup: 3 files\n")
        envelope, _, message = self.delivered(
            self.sendmail("-FCronDaemon", "-i", "-B8BITMIME", "-oem", "ops@example.test", stdin=text))
        self.assertEqual(envelope["rcpt_tos"], ["ops@example.test"])
        self.assertEqual(message["Subject"], "Cron <root@host> backup.sh")

    def test_s_nail_mails_through_it(self):
        if shutil.which("s-nail") is None:
            self.fail("s-nail is needed (scripts/setup.sh installs it)")
        # s-nail as mail(1) in a cron job: "... | mail -s SUBJECT RCPT". It
        # sets HOME from the password file, so the system file names the account.
        env = dict(self.env, KIVOSMTP_SYSTEM_CONFIG=str(self.home / ".config" / "kivosmtp" / "config"))
        result = subprocess.run(
            ["s-nail", "-:/", "-Sv15-compat", f"-Smta={SENDMAIL}", "-Sexpandaddr", "-s", "disk usage",
             "-c", "audit@example.test", "-b", "hidden@example.test", "ops@example.test"],
            input=b"/var is 91% full\n", capture_output=True, env=env, timeout=60)
        envelope, raw, message = self.delivered(result)
        self.assertEqual(sorted(envelope["rcpt_tos"]),
                         ["audit@example.test", "hidden@example.test", "ops@example.test"])
        self.assertNotIn(b"hidden@example.test", raw)
        self.assertEqual(message["Subject"], "disk usage")
        self.assertIn("/var is 91% full", message.get_content())

    def test_git_send_email(self):
        exec_path = subprocess.run(["git", "--exec-path"], capture_output=True, text=True).stdout.strip()
        if not (Path(exec_path) / "git-send-email").exists():
            self.fail("git send-email is needed (git-email; scripts/setup.sh installs it)")
        patch = self.temp / "0001-fix.patch"
        patch.write_text("From 1234567890abcdef1234567890abcdef12345678 Mon Sep 17 00:00:00 2001\n"
                         "From: Dev <dev@example.test>\nDate: Tue, 1 Dec 2026 10:00:00 +0000\n"
                         "Subject: [PATCH] fix the thing\n\nThe thing was broken.\n.\n---\n file | 1 +\n")
        ident = {f"GIT_{who}_{what}": value for who in ("AUTHOR", "COMMITTER")
                 for what, value in (("NAME", "Robot"), ("EMAIL", "robot@example.test"))}
        result = subprocess.run(
            ["git", "send-email", f"--sendmail-cmd={SENDMAIL}", "--to", "dev@example.test", "--cc",
             "audit@example.test", "--confirm=never", "--suppress-cc=all", "--from", "robot@example.test",
             str(patch)], stdin=subprocess.DEVNULL, capture_output=True, cwd=self.temp,
            env=dict(self.env, **ident), timeout=60)
        envelope, _, message = self.delivered(result)
        self.assertEqual(sorted(envelope["rcpt_tos"]), ["audit@example.test", "dev@example.test"])
        self.assertEqual(message["Subject"], "[PATCH] fix the thing")
        # git passes -i: the lone dot in the patch is content, not the end.
        self.assertIn("\n.\n---\n", message.get_content().replace("\r\n", "\n"))

    def test_address_lists_split_as_rfc_5322_reads_them(self):
        # (label, program, args, stdin, recipients, To field as delivered or None, entry warned of or None)
        doe = b"From: Robot <robot@example.test>\nTo: Doe, John <j@example.test>\nSubject: x\n\nx\n"
        cases = [
            ("a quoted local part holding a comma is one address", SENDMAIL, ['"x,victim"@example.test'],
             MESSAGE, ['"x,victim"@example.test'], None, None),
            ("-t: an unquoted comma in a display name", SENDMAIL, ["-t"], doe, ["j@example.test"], None, "Doe"),
            ("a word without @ among the arguments", SENDMAIL, ["Doe, John <j@example.test>"], MESSAGE,
             ["j@example.test"], None, "Doe"),
            ("kivosmtp-send --to with an unquoted comma", TOOL,
             ["--to", "Doe, John <j@example.test>", "--subject", "x", "--body", "x"], b"", ["j@example.test"],
             "John <j@example.test>", "Doe"),
            ("kivosmtp-send --to with a quoted display name", TOOL,
             ["--to", '"Doe, John" <j@example.test>', "--subject", "x", "--body", "x"], b"", ["j@example.test"],
             '"Doe, John" <j@example.test>', None),
            ("kivosmtp-send --to with a quoted local part", TOOL,
             ["--to", '"x,victim"@example.test', "--subject", "x", "--body", "x"], b"",
             ['"x,victim"@example.test'], None, None),
        ]
        for label, program, args, stdin, recipients, to_field, warned in cases:
            with self.subTest(label):
                result = self.sendmail(*args, stdin=stdin, program=program)
                envelope, _, message = self.delivered(result)
                self.assertEqual(envelope["rcpt_tos"], recipients)
                if to_field is not None:
                    self.assertEqual(message["To"], to_field)
                stderr = result.stderr.decode()
                if warned is None:
                    self.assertEqual(stderr, "")
                else:
                    self.assertRegex(stderr, rf"^{program.name}: warning: .*'{warned}' holds no address; left out\n$")

    def test_one_header_reader_decides_recipients_and_what_is_sent(self):
        # (label, message, recipients with -t, texts absent from what arrives, text in the delivered body)
        cases = [
            ("an mbox From line (git format-patch) is left out, the header after it read",
             b"From 1234567890abcdef Mon Sep 17 00:00:00 2001\nFrom: Dev <dev@example.test>\n"
             b"To: ops@example.test\nBcc: hidden@example.test\nSubject: [PATCH] x\n\nfix\n",
             ["ops@example.test", "hidden@example.test"], [b"hidden@example.test", b"1234567890abcdef"], "fix\n"),
            ("Resent-Bcc is a blind copy like Bcc",
             b"From: a@example.test\nTo: ops@example.test\nResent-Bcc: resent@example.test,\n"
             b" folded@example.test\nSubject: x\n\nbody\n",
             ["ops@example.test", "resent@example.test", "folded@example.test"],
             [b"resent@example.test", b"folded@example.test", b"Resent-Bcc"], "body\n"),
            ("white space before the colon: still Bcc (RFC 5322 4.5.3)",
             b"From: a@example.test\nTo: ops@example.test\nBcc : spaced@example.test\n\nbody\n",
             ["ops@example.test", "spaced@example.test"], [b"spaced@example.test"], "body\n"),
            ("a bare CR ends a header line, as it does for what is sent",
             b"From: a@example.test\nTo: ops@example.test\nSubject: x\rBcc: cr@example.test\n\nbody\n",
             ["ops@example.test", "cr@example.test"], [b"cr@example.test"], "body\n"),
            ("a line that is not a field ends the header: a Bcc after it is body",
             b"From: a@example.test\nTo: ops@example.test\nnot a field\nBcc: late@example.test\n\nbody\n",
             ["ops@example.test"], [], "not a field\nBcc: late@example.test\n\nbody\n"),
        ]
        for label, text, recipients, absent, body in cases:
            with self.subTest(label):
                envelope, raw, message = self.delivered(self.sendmail("-t", "-i", "--account", "nofrom", stdin=text))
                self.assertEqual(envelope["rcpt_tos"], recipients)
                self.assertEqual(envelope["mail_from"], "dev@example.test" if b"dev@" in text else "a@example.test")
                for bytes_ in absent:
                    self.assertNotIn(bytes_, raw)
                self.assertEqual(message.get_payload().replace("\r\n", "\n"), body)

    def test_a_long_line_never_loses_the_mail(self):
        # RFC 5322 2.1.1: at most 998 octets a line. A plain text body with a
        # longer line (one long log line from cron) goes quoted-printable and
        # reads back as written; what cannot be re-encoded is refused whole.
        long_ascii = "x" * 1500
        long_utf8 = "J\u00f6rg " * 300
        cases = [
            ("no MIME fields", b"Subject: log\n\nfirst\n" + long_ascii.encode() + b"\nlast\n",
             "text/plain", "us-ascii", "first\n" + long_ascii + "\nlast\n"),
            ("UTF-8 text", b"Subject: log\n\n" + long_utf8.encode() + b"\n", "text/plain", "utf-8",
             long_utf8 + "\n"),
            ("a declared charset in 8bit kept",
             b"MIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n"
             b"Subject: log\n\n" + b"\xe9" * 1200 + b"\n", "text/plain", "iso-8859-1", "\u00e9" * 1200 + "\n"),
        ]
        for label, text, content_type, charset, body in cases:
            with self.subTest(label):
                envelope, raw, message = self.delivered(self.sendmail("ops@example.test", stdin=text))
                self.assertTrue(all(len(line) <= 998 for line in raw.split(b"\r\n")), label)
                self.assertEqual(message["Content-Transfer-Encoding"], "quoted-printable")
                self.assertEqual(message.get_content_type(), content_type)
                self.assertEqual(message.get_content_charset(), charset)
                self.assertEqual(message.get_content().replace("\r\n", "\n"), body)
                self.assertEqual(len(message.get_all("MIME-Version")), 1)
        refused = [
            ("a long header line", b"Subject: " + b"s" * 1000 + b"\n\nbody\n", b"the Subject field has a line"),
            ("a long line in a multipart body",
             b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\n" + b"y" * 1200 + b"\n--b--\n",
             b"line 3 of the body is 1200 octets long"),
            ("a long line in a base64 body",
             b"Content-Transfer-Encoding: base64\n\n" + b"QUFB" * 300 + b"\n", b"line 1 of the body is 1200"),
        ]
        for label, text, reason in refused:
            with self.subTest(label):
                result = self.sendmail("ops@example.test", stdin=text)
                self.assertEqual(result.returncode, EX_DATAERR, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertEqual(self.server.take(), [])

    def test_failures_exit_with_sysexits(self):
        cases = [
            ("no recipient", ["-i"], b"Subject: x\n\nx\n", EX_USAGE, r"no recipients"),
            ("-t without recipient fields", ["-t"], b"Subject: x\n\nx\n", EX_USAGE, r"names no recipient"),
            ("an unknown option", ["-Z", "ops@example.test"], MESSAGE, EX_USAGE, r"unknown option -Z"),
            ("a queue run", ["-q"], MESSAGE, EX_USAGE, r"only sending is supported"),
            ("a NUL byte", ["ops@example.test"], b"Subject: x\n\na\0b\n", EX_DATAERR, r"NUL byte"),
            ("an account without a server", ["--account", "noserver", "ops@example.test"], MESSAGE, EX_CONFIG,
             r"names no server"),
        ]
        for label, args, stdin, status, reason in cases:
            with self.subTest(label):
                result = self.sendmail(*args, stdin=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr.decode(), r"^kivosmtp-sendmail: .*" + reason)
        self.assertEqual(self.server.take(), [])

    def test_a_deferred_recipient_is_temporary(self):
        store = self.temp / "policy"
        store.mkdir()
        peer = subprocess.Popen([PYTHON, str(SOURCE / "tests" / "peers" / "policy_smtp.py"), "--store", str(store)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (peer.terminate(), peer.communicate(timeout=20)))
        port = int(peer.stdout.readline().split()[1])
        config = self.temp / "policy.conf"
        config.write_text(f"server 127.0.0.1\nport {port}\nfrom robot@example.test\n")
        env = dict(self.env, HOME=str(self.temp / "nohome"), KIVOSMTP_SYSTEM_CONFIG=str(config))
        result = subprocess.run([str(SENDMAIL), "defer-me@example.test"], input=MESSAGE, capture_output=True,
                                env=env, timeout=60)
        self.assertEqual(result.returncode, EX_TEMPFAIL, result.stderr)
        self.assertIn("451", result.stderr.decode())
        self.assertEqual(list(store.glob("*.eml")), [])

    def sendmail_from_file(self, path, *args, env=None):
        # A regular file on standard input is read in whole blocks, so
        # where a line falls against them is known.
        with open(path, "rb") as stdin:
            return subprocess.run([str(SENDMAIL), *args], stdin=stdin, capture_output=True,
                                  env=env or self.env, timeout=300)

    def test_a_large_message_arrives_whole(self):
        # The message is spooled, not held: 29 MB of lines with every kind
        # of line end arrive as written, line ends made CRLF, and the spool
        # leaves nothing behind in TMPDIR.
        spool_dir = self.temp / "spool"
        spool_dir.mkdir()
        env = dict(self.env, TMPDIR=str(spool_dir))
        ends = [b"\n", b"\r\n", b"\r", b"\n"]
        lines = [b"%s line %d %s" % (b"." if i % 9 == 0 else b"", i, b"z" * (i % 70)) for i in range(600000)]
        body = b"".join(line + ends[i % 4] for i, line in enumerate(lines))
        self.assertGreater(len(body), 25 * 1000 * 1000)  # near the server's limit of 32 MiB
        path = self.temp / "large.eml"
        path.write_bytes(b"From: robot@example.test\nBcc: secret@example.test\nSubject: large\n\n" + body)
        for how in ("a file", "a pipe"):
            with self.subTest(how):
                if how == "a file":
                    result = self.sendmail_from_file(path, "-i", "ops@example.test", env=env)
                else:
                    result = subprocess.run([str(SENDMAIL), "-i", "ops@example.test"], input=path.read_bytes(),
                                            capture_output=True, env=env, timeout=300)
                _, raw, _ = self.delivered(result)
                header, _, sent = raw.partition(b"\r\n\r\n")
                self.assertNotIn(b"secret@example.test", header)
                self.assertEqual(sent, b"".join(line + b"\r\n" for line in lines))
                self.assertEqual(list(spool_dir.iterdir()), [])

    def test_a_lone_dot_split_across_read_blocks(self):
        # Standard input is read 64 KiB at a time: a "." line whose "." ends
        # one block and whose line end begins the next still ends the input.
        head = b"Subject: blocks\n\n"
        for dot in (b".\n", b".\r\n", b".\r", b"."):
            for split in (1, 2):
                with self.subTest(dot=dot, split=split):
                    filler = b""
                    while len(head) + len(filler) + 60 < 65536 - split:
                        filler += b"f" * 59 + b"\n"
                    filler += b"g" * (65536 - split - len(head) - len(filler) - 1) + b"\n"
                    after = b"" if dot in (b".\r", b".") else b"dropped\n"
                    path = self.temp / "blocks.eml"
                    path.write_bytes(head + filler + dot + after)
                    self.assertEqual(len(head + filler), 65536 - split)
                    _, _, message = self.delivered(self.sendmail_from_file(path, "ops@example.test"))
                    self.assertEqual(message.get_content().replace("\r\n", "\n"), filler.decode())
                    _, _, message = self.delivered(self.sendmail_from_file(path, "-i", "ops@example.test"))
                    self.assertIn("\n.", message.get_content().replace("\r\n", "\n"))

    def test_a_large_header_section(self):
        # Up to 1 MiB of header section is read. Made CRLF, a header of short
        # fields outgrows the room before the body in the spool: it is then
        # written after the spooled message, with a copy of the body.
        fields = b"".join(b"X-%d: v\n" % i for i in range(90000))
        self.assertLess(len(fields), 1024 * 1024)
        body = b"".join(b"body line %d\n" % i for i in range(20000))
        _, raw, message = self.delivered(self.sendmail("ops@example.test", stdin=b"Subject: big\n" + fields + b"\n" + body))
        self.assertEqual(message["X-89999"], "v")
        self.assertEqual(raw.partition(b"\r\n\r\n")[2], body.replace(b"\n", b"\r\n"))
        result = self.sendmail("ops@example.test", stdin=b"Subject: too big\n" + fields * 2 + b"\nbody\n")
        self.assertEqual(result.returncode, EX_DATAERR, result.stderr)
        self.assertIn(b"the header section is over 1048576 bytes", result.stderr)
        self.assertEqual(self.server.take(), [])

    def test_an_unwritable_spool_directory_is_named(self):
        env = dict(self.env, TMPDIR=str(self.temp / "no-such-directory"))
        result = subprocess.run([str(SENDMAIL), "ops@example.test"], input=MESSAGE, capture_output=True, env=env,
                                timeout=60)
        self.assertEqual(result.returncode, 74, result.stderr)  # EX_IOERR
        self.assertIn(b"cannot make a temporary file in", result.stderr)
        self.assertEqual(self.server.take(), [])


if __name__ == "__main__":
    unittest.main()
