"""The message options of kivosmtp-send: several attachments, an HTML
alternative, extra header fields, address lists, refused recipients and DSN,
read back with Python's email package from what an aiosmtpd peer received."""

import json
import os
import random
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from test_cli import PYTHON, SOURCE, TOOL, parse

EX_USAGE, EX_DATAERR, EX_UNAVAILABLE, EX_TEMPFAIL = 64, 65, 69, 75


class PolicyPeer:
    def __init__(self, directory: Path, *args):
        directory.mkdir(parents=True)
        self.directory = directory
        self.process = subprocess.Popen([PYTHON, str(SOURCE / "tests" / "peers" / "policy_smtp.py"),
                                         "--store", str(directory), *args], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY "):
            self.process.kill()
            raise RuntimeError("policy_smtp.py did not start")
        self.port = int(line.split()[1])

    def take(self):
        received = []
        for record in sorted(self.directory.glob("*.json")):
            eml = record.with_suffix(".eml")
            received.append((json.loads(record.read_text()), eml.read_bytes()))
            record.unlink()
            eml.unlink()
        return received

    def stop(self):
        self.process.terminate()
        self.process.communicate(timeout=20)


class MessageOptionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = Path(tempfile.mkdtemp(prefix="kivosmtp-cli-message-"))
        cls.peer = PolicyPeer(cls.temp / "plain")
        cls.dsn = PolicyPeer(cls.temp / "dsn", "--dsn")

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.dsn.stop()
        shutil.rmtree(cls.temp)

    def setUp(self):
        self.peer.take()
        self.dsn.take()

    def send(self, *args, peer=None, stdin=b"", timeout=60, sender="Robot <robot@example.test>"):
        peer = peer or self.peer
        return subprocess.run([str(TOOL), "--server", "127.0.0.1", "--port", str(peer.port),
                               "--from", sender, *args],
                              input=stdin, capture_output=True, timeout=timeout)

    def print_message(self, *args):
        result = subprocess.run([str(TOOL), "--print", "--from", "Robot <robot@example.test>", *args],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout, parse(result.stdout)

    def only(self, result, peer=None):
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        received = (peer or self.peer).take()
        self.assertEqual(len(received), 1)
        return received[0][0], received[0][1], parse(received[0][1])

    def test_attachments_html_and_extra_fields(self):
        pdf = self.temp / "report.pdf"
        pdf.write_bytes(b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer\n%%EOF\n")
        blob = self.temp / "blob.bin"
        blob.write_bytes(bytes(range(256)) * 40)  # 10 KB, every byte value, many base64 lines
        html = self.temp / "body.html"
        html.write_text("<p>Disk <b>3</b> failed · ✓</p>\n")
        common = ["--to", "Ops <ops@example.test>", "--cc", "audit@example.test", "--bcc", "hidden@example.test",
                  "--subject", "Prüfung", "--body", "Disk 3 failed.\n",
                  "--reply-to", "\"Müller, Helpdesk\" <help@example.test>", "--header", "X-Job: nightly",
                  "--header", "X-Run: 7"]
        cases = [
            ("two attachments, each with its own type and name", [
                "--attach", str(pdf), "--attach", str(blob), "--attach-type", "application/x-test",
                "--attach-name", "Daten März.bin"], False),
            ("an HTML alternative and an attachment", ["--html", str(html), "--attach", str(pdf)], True),
            ("an HTML alternative alone", ["--html", str(html)], True),
            ("one attachment and extra fields, composed by the library", ["--attach", str(pdf)], False),
        ]
        for label, args, has_html in cases:
            with self.subTest(label):
                envelope, raw, message = self.only(self.send(*common, *args))
                self.assertEqual(sorted(envelope["rcpt"]),
                                 ["audit@example.test", "hidden@example.test", "ops@example.test"])
                self.assertNotIn(b"hidden@example.test", raw)
                self.assertEqual(message["Subject"], "Prüfung")
                self.assertEqual(message["Reply-To"].addresses[0].display_name, "Müller, Helpdesk")
                self.assertEqual(message["Reply-To"].addresses[0].addr_spec, "help@example.test")
                self.assertEqual((message["X-Job"], message["X-Run"]), ("nightly", "7"))
                self.assertEqual(message["To"].addresses[0].addr_spec, "ops@example.test")
                self.assertIsNotNone(message["Date"].datetime)
                self.assertIsNotNone(message["Message-ID"])
                self.assertEqual(message.get_body(("plain",)).get_content().replace("\r\n", "\n"), "Disk 3 failed.\n")
                if has_html:
                    self.assertEqual(message.get_body(("html",)).get_content().replace("\r\n", "\n"),
                                     "<p>Disk <b>3</b> failed · ✓</p>\n")
                else:
                    self.assertIsNone(message.get_body(("html",)))
                attachments = {a.get_filename(): a for a in message.iter_attachments()}
                expected = {"report.pdf": (pdf.read_bytes(), "application/pdf")}
                if "--attach-name" in args:
                    expected["Daten März.bin"] = (blob.read_bytes(), "application/x-test")
                if "--attach" not in args:
                    expected = {}
                self.assertEqual(set(attachments), set(expected))
                for name, (data, content_type) in expected.items():
                    self.assertEqual(attachments[name].get_content(), data)
                    self.assertEqual(attachments[name].get_content_type(), content_type)
                for line in raw.split(b"\r\n"):
                    self.assertLessEqual(len(line), 998)

    def test_html_and_attachments_from_files_arrive_whole(self):
        """Laid out by the library from the files themselves: a few MB of
        random bytes (many base64 lines, streamed) and a small text beside
        the HTML alternative, the same on the wire and on --print."""
        blob = self.temp / "random.bin"
        # Fixed random bytes: fresh ones now and then begin like a file
        # libmagic knows ("MZ", a DOS executable) and get its type.
        blob.write_bytes(random.Random(20261225).randbytes(3 << 20))
        notes = self.temp / "notes.txt"
        notes.write_bytes(b"first line\nsecond line\n")
        html = self.temp / "report.html"
        html.write_text("<p>Disk <b>3</b> failed · ✓</p>\n")
        args = ["--to", "ops@example.test", "--subject", "nightly", "--body", "See the attachments.\n",
                "--html", str(html), "--attach", str(blob), "--attach", str(notes),
                "--attach-name", "Notizen März.txt"]
        expected = {"random.bin": (blob.read_bytes(), "application/octet-stream"),
                    "Notizen März.txt": (notes.read_bytes(), "text/plain")}
        sent = self.only(self.send(*args))[1:]
        for label, (raw, message) in (("sent", sent), ("--print", self.print_message(*args))):
            with self.subTest(label):
                self.assertEqual(message.get_content_type(), "multipart/mixed")
                self.assertEqual(message.get_body(("plain",)).get_content().replace("\r\n", "\n"),
                                 "See the attachments.\n")
                self.assertEqual(message.get_body(("html",)).get_content().replace("\r\n", "\n"),
                                 html.read_text())
                attachments = {a.get_filename(): a for a in message.iter_attachments()}
                self.assertEqual(set(attachments), set(expected))
                for name, (data, content_type) in expected.items():
                    self.assertEqual(attachments[name].get_payload(decode=True), data, name)
                    self.assertEqual(attachments[name].get_content_type(), content_type, name)
                self.assertLessEqual(max(len(line) for line in raw.split(b"\r\n")), 998)

    def test_types_the_library_cannot_label_are_kept(self):
        """A body type or an attachment charset beyond the library's labels
        must still reach the recipient as given."""
        html = self.temp / "alt.html"
        html.write_text("<p>x</p>\n")
        utf8 = self.temp / "grüße.txt"
        utf8.write_text("Grüße aus Köln\n")
        ascii_text = self.temp / "plain.txt"
        ascii_text.write_text("plain\n")
        body = "Straße 1\n"
        cases = [
            # label, args, the text part's type and parameters, {attachment: (type, charset)}
            ("default body type", ["--html", str(html)], ("text/plain", {"charset": "utf-8"}), {}),
            ("the default written otherwise", ["--body-type", 'Text/Plain; charset="utf-8"', "--attach",
                                               str(ascii_text), "--attach", str(html), "--attach-type",
                                               "text/html"],
             ("text/plain", {"charset": "utf-8"}), {"plain.txt": ("text/plain", "us-ascii"),
                                                   "alt.html": ("text/html", "us-ascii")}),
            ("a flowed body", ["--body-type", "text/plain; format=flowed; charset=UTF-8", "--html", str(html)],
             ("text/plain", {"format": "flowed", "charset": "utf-8"}), {}),
            ("a Latin-1 label", ["--body-type", "text/plain; charset=ISO-8859-1", "--html", str(html)],
             ("text/plain", {"charset": "iso-8859-1"}), {}),
            ("an HTML body type", ["--body-type", "text/html; charset=UTF-8", "--attach", str(ascii_text),
                                   "--attach", str(utf8)], ("text/html", {"charset": "utf-8"}),
             {"plain.txt": ("text/plain", "us-ascii"), utf8.name: ("text/plain", "utf-8")}),
            ("a given charset", ["--attach", str(ascii_text), "--attach", str(ascii_text),
                                 "--attach-type", "text/csv; charset=windows-1252", "--attach-name", "b.csv"],
             ("text/plain", {"charset": "utf-8"}),
             {"plain.txt": ("text/plain", "us-ascii"), "b.csv": ("text/csv", "windows-1252")}),
        ]
        for label, args, text_label, attached in cases:
            with self.subTest(label):
                _, message = self.print_message("--to", "ops@example.test", "--body", body, *args)
                text = next(p for p in message.walk() if p.get_content_maintype() == "text"
                            and not p.is_attachment())
                self.assertEqual((text.get_content_type(),
                                  {k.lower(): v.lower() for k, v in text.get_params()[1:]}), text_label)
                if text_label[1]["charset"] == "utf-8":
                    self.assertEqual(text.get_content().replace("\r\n", "\n"), body)
                # Without a charset a text is US-ASCII (RFC 2045 5.2).
                found = {a.get_filename(): (a.get_content_type(), a.get_content_charset("us-ascii"))
                         for a in message.iter_attachments()}
                self.assertEqual(found, attached)

    def test_body_types_and_names_reach_the_reader(self):
        """A body in another charset or of another type, alone or beside an
        attachment, an attachment type with quoted parameters, and a file
        name with a tab and a line break: what a reader sees, sent and
        printed alike."""
        latin1 = self.temp / "latin1.txt"
        latin1.write_bytes("Straße 1\nZürich\n".encode("iso-8859-1"))
        named = self.temp / "tab\there\nand there.txt"
        named.write_bytes(b"data\n")
        csv = self.temp / "table.csv"
        csv.write_bytes("a;b\r\n\xe4;\xf6\r\n".encode("latin-1"))
        latin1_body = ["--body-file", str(latin1), "--body-type", "text/plain; charset=iso-8859-1"]
        quoted_type = 'text/csv; charset="windows-1252"; note="a \\"b\\"; c"'
        cases = [
            # label, args, root type, (text type, charset, transfer encoding), text as read,
            # {file name: (type, parameters read)}
            ("Latin-1 alone", latin1_body, "text/plain", ("text/plain", "iso-8859-1", "quoted-printable"),
             "Straße 1\nZürich\n", {}),
            ("HTML alone", ["--body", "<p>café</p>\n", "--body-type", "text/html; charset=UTF-8"],
             "text/html", ("text/html", "utf-8", "quoted-printable"), "<p>café</p>\n", {}),
            ("a quoted charset", ["--body", "plain\n", "--body-type", 'text/plain; charset="us-ascii"'],
             "text/plain", ("text/plain", "us-ascii", "7bit"), "plain\n", {}),
            ("Latin-1 beside a name with controls", latin1_body + ["--attach", str(named)], "multipart/mixed",
             ("text/plain", "iso-8859-1", "quoted-printable"), "Straße 1\nZürich\n",
             {named.name: ("text/plain", {"charset": "us-ascii"})}),
            ("quoted attachment parameters", ["--body", "see\n", "--attach", str(csv), "--attach-type",
                                              quoted_type], "multipart/mixed",
             ("text/plain", "utf-8", "7bit"), "see\n",
             {"table.csv": ("text/csv", {"charset": "windows-1252", "note": 'a "b"; c'})}),
        ]
        for label, args, root, (text_type, charset, encoding), text, attached in cases:
            for route in ("print", "send"):
                with self.subTest(label, route=route):
                    if route == "print":
                        raw, message = self.print_message("--to", "ops@example.test", *args)
                    else:
                        _, raw, message = self.only(self.send("--to", "ops@example.test", *args))
                    self.assertEqual(message.get_content_type(), root)
                    body = next(p for p in message.walk() if not p.is_multipart() and not p.is_attachment())
                    self.assertEqual((body.get_content_type(), body.get_content_charset(),
                                      body["Content-Transfer-Encoding"]), (text_type, charset, encoding))
                    self.assertEqual(body.get_content().replace("\r\n", "\n"), text)
                    found = {}
                    for part in message.iter_attachments():
                        params = {k.lower(): v for k, v in part.get_params()[1:] if k.lower() != "name"}
                        found[part.get_filename()] = (part.get_content_type(), params)
                        path = named if part.get_filename() == named.name else csv
                        self.assertEqual(part.get_payload(decode=True), path.read_bytes())
                    self.assertEqual(found, attached)
                    # A control character travels encoded only.
                    self.assertNotIn(b"tab\there", raw)
                    self.assertEqual(message.defects, [])

    def test_address_lists_read_as_written(self):
        """Quoted names with commas, quotes, non-ASCII names, groups and
        comments: the envelope gets the addresses, the header the names, the
        same whether the library composes from its record or lays the
        message out itself."""
        html = self.temp / "names.html"
        html.write_text("<p>x</p>\n")
        cases = [
            ('"Müller, Helpdesk" <help@example.test>', [("Müller, Helpdesk", "help@example.test")]),
            ('"Ops, Team" <ops@example.test>, audit@example.test',
             [("Ops, Team", "ops@example.test"), ("", "audit@example.test")]),
            ('Bob "the builder" <bob@example.test>', [("Bob the builder", "bob@example.test")]),
            ('"Q\\"uote" <q@example.test>', [('Q"uote', "q@example.test")]),
            ('"\\"Boss\\"" <boss@example.test>', [('"Boss"', "boss@example.test")]),
            ("Jürgen Groß <jg@example.test>", [("Jürgen Groß", "jg@example.test")]),
            ("team: a@example.test, B <b@example.test>;",
             [("", "a@example.test"), ("B", "b@example.test")]),
            ("c@example.test (Comment, here)", [("", "c@example.test")]),
        ]
        for text, entries in cases:
            for form, extra in (("record", []), ("laid out", ["--html", str(html)])):
                with self.subTest(text=text, form=form):
                    envelope, _, message = self.only(self.send("--to", text, "--body", "x", *extra))
                    self.assertEqual(envelope["rcpt"], [address for _, address in entries])
                    self.assertEqual([(a.display_name, a.addr_spec) for a in message["To"].addresses], entries)
        with self.subTest("a quoted sender name with a comma"):
            envelope, _, message = self.only(self.send("--to", "ops@example.test", "--body", "x", "--html",
                                                       str(html), sender='"Backup, Nightly" <b@example.test>'))
            self.assertEqual(envelope["mail_from"], "b@example.test")
            self.assertEqual(message["From"].addresses[0].display_name, "Backup, Nightly")
        with self.subTest("a group without members"):
            result = self.send("--to", "undisclosed-recipients:;", "--body", "x")
            self.assertEqual(result.returncode, EX_USAGE, result.stderr)
            self.assertRegex(result.stderr.decode(), r"^kivosmtp-send: --to holds no address")
        self.assertEqual(self.peer.take(), [])

    def test_a_fifo_attachment_is_refused_at_once(self):
        """Opening a FIFO waits for a writer unless told not to: the check
        must see it is no regular file without one."""
        fifo = Path(tempfile.mkdtemp(dir=self.temp)) / "pipe"
        os.mkfifo(fifo)
        other = self.temp / "other.txt"
        other.write_text("x\n")
        for args in (["--attach", str(fifo)], ["--attach", str(other), "--attach", str(fifo)]):
            with self.subTest(args=len(args)):
                # A hang ends in TimeoutExpired, an error of this test.
                result = self.send("--to", "ops@example.test", "--body", "x", *args, timeout=10)
                self.assertEqual(result.returncode, EX_USAGE, result.stderr)
                self.assertRegex(result.stderr.decode(),
                                 r"^kivosmtp-send: attachment .*pipe is not a regular file\n$")
        self.assertEqual(self.peer.take(), [])

    def test_bad_message_options(self):
        cases = [
            ("a header without a colon", ["--header", "X-Job nightly"], EX_USAGE, r"--header needs 'Name: value'"),
            ("a header line break", ["--header", "X-A: 1\r\nBcc: x@example.test"], EX_USAGE, r"line breaks"),
            ("a field the library writes", ["--header", "From: evil@example.test"], EX_DATAERR, r"From"),
            ("a second --html", ["--html", "a", "--html", "b"], EX_USAGE, r"--html may be given only once"),
            ("an unknown --allow-rcpt-failures value", ["--allow-rcpt-failures=maybe"], EX_USAGE, r"=ok"),
            ("an unknown DSN word", ["--dsn-notify", "always"], EX_USAGE, r"--dsn-notify takes never"),
        ]
        for label, args, status, reason in cases:
            with self.subTest(label):
                result = self.send("--to", "ops@example.test", "--body", "x", *args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr.decode(), r"^kivosmtp-send: [^\n]*" + reason)
        self.assertEqual(self.peer.take(), [])

    def test_refused_recipients(self):
        cases = [
            ("one refused for good", [], ["ok@example.test", "refuse-me@example.test"], EX_UNAVAILABLE),
            ("one refused for now", [], ["ok@example.test", "defer-me@example.test"], EX_TEMPFAIL),
            ("both kinds: the permanent one decides", [],
             ["defer-me@example.test", "ok@example.test", "refuse-me@example.test"], EX_UNAVAILABLE),
            ("=ok: delivered to the rest is success", ["=ok"], ["ok@example.test", "refuse-me@example.test"], 0),
        ]
        for label, suffix, recipients, status in cases:
            with self.subTest(label):
                flag = "--allow-rcpt-failures" + "".join(suffix)
                result = self.send(flag, *[a for r in recipients for a in ("--to", r)], "--body", "x")
                self.assertEqual(result.returncode, status, result.stderr)
                received = self.peer.take()
                self.assertEqual(len(received), 1)
                self.assertEqual(received[0][0]["rcpt"], ["ok@example.test"])
                lines = result.stderr.decode().splitlines()
                refused = [r for r in recipients if r != "ok@example.test"]
                self.assertEqual(len(lines), len(refused), lines)
                for line, address in zip(lines, refused):
                    self.assertRegex(line, rf"^kivosmtp-send: refused recipient {address}: (550|451) ")
        # Without the flag a refusal stops the send; with it, all refused still fails.
        for args in ([], ["--allow-rcpt-failures"]):
            with self.subTest(args=args):
                result = self.send(*args, "--to", "refuse-me@example.test", "--to",
                                   "ok@example.test" if not args else "refuse-too@example.test", "--body", "x")
                self.assertEqual(result.returncode, EX_UNAVAILABLE, result.stderr)
                self.assertEqual(self.peer.take(), [])

    def test_dsn_parameters_reach_a_server_that_offers_dsn(self):
        envelope, _, _ = self.only(self.send("--dsn-notify", "failure,delay", "--dsn-ret", "hdrs", "--to",
                                             "ops@example.test", "--body", "x", peer=self.dsn), self.dsn)
        self.assertEqual(envelope["mail_params"].get("RET"), "HDRS")
        self.assertEqual(envelope["rcpt_params"]["ops@example.test"].get("NOTIFY"), "FAILURE,DELAY")
        # A server without DSN gets none and still takes the mail.
        envelope, _, _ = self.only(self.send("--dsn-notify", "never", "--to", "ops@example.test", "--body", "x"))
        self.assertEqual(envelope["mail_params"], {})


if __name__ == "__main__":
    unittest.main()
