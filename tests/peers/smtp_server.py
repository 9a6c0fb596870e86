#!/usr/bin/python3
"""A real SMTP server for the send tests, built on aiosmtpd.

Usage:
  smtp_server.py --store DIR [--host ADDR] [--port N] [--cert PEM --key KEY]
                 [--starttls] [--implicit-tls] [--require-starttls]
                 [--auth-require-tls] [--user NAME --password TEXT]
                 [--token-file FILE] [--tls-max 1.2]

It listens on ADDR (default 127.0.0.1) and PORT (0 picks a free one) and
prints "READY <port>" on stdout once it accepts connections. When the port
cannot be bound (a port in use is retried for ten seconds) it prints
"BIND-FAILED <reason>" on stderr and exits 3.

--tls-max 1.2 makes the server stop at TLS 1.2.
--starttls offers STARTTLS with the certificate; --implicit-tls speaks TLS
from the first byte instead. With --user and --password the server offers
AUTH LOGIN and PLAIN and accepts that pair only; with --token-file it also
offers XOAUTH2 and accepts the token held in the file for --user, following
the published XOAUTH2 mechanism: a rejected token is answered with a 334
challenge carrying a base64 JSON error, the client answers with an empty
line, and the server ends with 535.

Every accepted message is stored before the server answers the end of the
data: DIR/NNNN.eml holds the raw data as received (dot-stuffing undone),
DIR/NNNN.env its envelope, one "key value" line each: "mail_from ADDR",
one "rcpt ADDR" per recipient, "helo NAME", "esmtp 0|1", "tls 0|1", and
"auth MECHANISM LOGIN" after a login. Every authentication attempt appends one line
to DIR/auth.log: "<MECHANISM> ok", "<MECHANISM> rejected", or for XOAUTH2
with a bad token "XOAUTH2 rejected, " and what the client answered the error
challenge with: "empty-line", "unexpected-answer" or "client-closed".
"""

import argparse
import asyncio
import base64
import errno
import json
import logging
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword

XOAUTH2_ERROR = {"status": "401", "schemes": "bearer", "scope": "https://mail.google.com/"}


class Store:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    def path(self, name):
        return os.path.join(self.directory, name)

    def auth_event(self, line):
        with open(self.path("auth.log"), "a", encoding="utf-8") as log:
            log.write(line + "\n")

    def message(self, envelope_lines, raw):
        self.count += 1
        stem = "%04d" % self.count
        with open(self.path(stem + ".eml"), "wb") as out:
            out.write(raw)
        # The envelope file appears last, whole: its presence marks a
        # complete message.
        temporary = self.path(stem + ".env.tmp")
        with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write("".join(line + "\n" for line in envelope_lines))
        os.rename(temporary, self.path(stem + ".env"))


class Handler:
    def __init__(self, store, user, password, token):
        self.store = store
        self.user = user
        self.password = password
        self.token = token

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (
            isinstance(auth_data, LoginPassword)
            and self.user is not None
            and auth_data.login == self.user.encode()
            and auth_data.password == self.password.encode()
        )
        self.store.auth_event("%s %s" % (mechanism, "ok" if ok else "rejected"))
        if ok:
            session.auth_mechanism = mechanism
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        if self.token is None:
            await server.push("504 5.5.4 Unrecognized authentication type")
            return AuthResult(success=False, handled=True)
        if len(args) == 2:
            try:
                blob = base64.b64decode(args[1].encode(), validate=True)
            except Exception:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        else:
            blob = await server.challenge_auth("")
            if blob is MISSING:
                return AuthResult(success=False, handled=True)
        fields = blob.split(b"\x01")
        expected = [b"user=" + self.user.encode(), b"auth=Bearer " + self.token, b"", b""]
        if fields == expected:
            self.store.auth_event("XOAUTH2 ok")
            server.session.auth_mechanism = "XOAUTH2"
            return AuthResult(success=True, auth_data=LoginPassword(self.user.encode(), b""))
        # The error challenge by hand: challenge_auth cannot tell the
        # client's empty line from a client that went away.
        error = base64.b64encode(json.dumps(XOAUTH2_ERROR).encode())
        await server.push("334 " + error.decode())
        answer = await server._reader.readline()
        if answer in (b"\r\n", b"\n"):
            self.store.auth_event("XOAUTH2 rejected, empty-line")
            await server.push("535 5.7.8 Username and Password not accepted")
        else:
            self.store.auth_event(
                "XOAUTH2 rejected, %s" % ("client-closed" if not answer else "unexpected-answer")
            )
            await server.push("501 5.5.2 Expected an empty line")
        return AuthResult(success=False, handled=True)

    async def handle_DATA(self, server, session, envelope):
        transport = server.transport
        tls = transport is not None and transport.get_extra_info("ssl_object") is not None
        lines = ["mail_from %s" % envelope.mail_from]
        lines += ["rcpt %s" % rcpt for rcpt in envelope.rcpt_tos]
        lines.append("helo %s" % session.host_name)
        lines.append("esmtp %d" % bool(session.extended_smtp))
        lines.append("tls %d" % tls)
        if isinstance(session.auth_data, LoginPassword):
            lines.append("auth %s %s" % (session.auth_mechanism, session.auth_data.login.decode()))
        self.store.message(lines, envelope.original_content)
        return "250 2.0.0 Message accepted"


class TestSMTP(SMTP):
    # Access tokens make AUTH lines of several kilobytes.
    line_length_limit = 16384

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.command_size_limit = 16384
        self.command_size_limits.default_factory = lambda: 16384


def server_context(cert, key, tls_max=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if tls_max == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    return context


async def serve(options):
    token = None
    if options.token_file:
        with open(options.token_file, "rb") as source:
            token = source.read()
    store = Store(options.store)
    handler = Handler(store, options.user, options.password, token)
    context = server_context(options.cert, options.key, options.tls_max) if options.cert else None

    def protocol():
        return TestSMTP(
            handler,
            hostname="mail.test",
            data_size_limit=None,
            tls_context=context if options.starttls else None,
            require_starttls=options.require_starttls,
            auth_require_tls=options.auth_require_tls,
            authenticator=handler.authenticate if options.user else None,
            auth_exclude_mechanism=[] if token is not None else ["XOAUTH2"],
            timeout=60,
        )

    loop = asyncio.get_running_loop()
    # A fixed port (465, 25) may be held for a moment by another suite's
    # server; wait a little for it before giving up.
    for attempt in range(40):
        try:
            server = await loop.create_server(
                protocol,
                host=options.host,
                port=options.port,
                ssl=context if options.implicit_tls else None,
                reuse_address=True,
            )
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE or options.port == 0 or attempt == 39:
                print("BIND-FAILED %s" % error, file=sys.stderr, flush=True)
                sys.exit(3)
            await asyncio.sleep(0.25)
    port = server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


def main():
    # aiosmtpd warns about its own use of a deprecated session field, and
    # logs a stack trace for every handshake a test breaks on purpose.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--require-starttls", action="store_true")
    parser.add_argument("--auth-require-tls", action="store_true")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--token-file")
    parser.add_argument("--tls-max", choices=["1.2"])
    options = parser.parse_args()
    if (options.starttls or options.implicit_tls) and not (options.cert and options.key):
        parser.error("TLS needs --cert and --key")
    asyncio.run(serve(options))


if __name__ == "__main__":
    main()
