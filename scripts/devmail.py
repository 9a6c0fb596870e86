#!/usr/bin/python3
"""A development mail server for trying kivosmtp without a mail server of your own.

It listens on loopback only, offers STARTTLS with a certificate authority it
makes afresh at every start (so nothing secret is ever kept), checks AUTH LOGIN,
AUTH PLAIN and AUTH XOAUTH2 against the one account it is given, and keeps each
message it accepts as NNNN.eml (the bytes exactly as received, dot-stuffing
undone) next to NNNN.envelope.json (sender, recipients, login, TLS).

    DEVMAIL_PASSWORD=secret /usr/bin/python3 scripts/devmail.py \
        --dir /tmp/devmail --user demo@example.test

Once it listens it prints where, where its CA certificate is (point
SSL_CERT_FILE at it), where the messages go, and last a line "READY <port>".
It runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import base64
import datetime
import errno
import ipaddress
import json
import os
import signal
import ssl
import sys
from pathlib import Path

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# RFC 5321 allows 1000 bytes a line in the mail data; that limit stays. An
# XOAUTH2 initial response is longer (access tokens run past 2 KB), so only
# the command reader gets a larger buffer.
DATA_LINE_LIMIT = 1001
COMMAND_READ_LIMIT = 64 * 1024


def make_certificates(directory: Path) -> tuple[Path, Path, Path]:
    """A fresh CA and a server certificate for localhost, 127.0.0.1 and ::1."""
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(minutes=5), now + datetime.timedelta(days=2)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "devmail throwaway CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=True, crl_sign=True,
                                     encipher_only=False, decipher_only=False), critical=True)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    names = [x509.DNSName("localhost"),
             x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
             x509.IPAddress(ipaddress.ip_address("::1"))]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    ca_path, cert_path, key_path = directory / "ca.pem", directory / "server.pem", directory / "server.key"
    ca_path.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.touch(mode=0o600)
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return ca_path, cert_path, key_path


class Account:
    """The one account the server accepts; any part may be absent."""

    def __init__(self, user, password, token):
        self.user, self.password, self.token = user, password, token

    def check_password(self, login: bytes, password: bytes) -> bool:
        return (self.user is not None and self.password is not None
                and login == self.user.encode() and password == self.password.encode())

    def check_token(self, login: str, token: str) -> bool:
        return (self.user is not None and self.token is not None
                and login == self.user and token == self.token)


class DevSMTP(SMTP):
    line_length_limit = COMMAND_READ_LIMIT  # read before __init__ sizes the stream reader

    def __init__(self, handler, account: Account, **kwargs):
        super().__init__(handler, **kwargs)
        self.line_length_limit = DATA_LINE_LIMIT
        self.command_size_limits["AUTH"] = COMMAND_READ_LIMIT
        self.account = account

    async def auth_XOAUTH2(self, _, args):
        """XOAUTH2 as the big providers run it: on a bad token the server sends a
        334 challenge with a base64 JSON status, waits for an empty line, and
        then gives the final 535."""
        if len(args) != 2:
            return AuthResult(success=False, handled=False, message="501 5.5.2 XOAUTH2 needs an initial response")
        try:
            fields = base64.b64decode(args[1], validate=True).split(b"\x01")
            user = fields[0].decode()
            bearer = fields[1].decode()
        except Exception:
            return AuthResult(success=False, handled=False, message="501 5.5.2 Can't decode XOAUTH2 response")
        if (len(fields) == 4 and fields[2:] == [b"", b""] and user.startswith("user=")
                and bearer.startswith("auth=Bearer ")
                and self.account.check_token(user[5:], bearer[len("auth=Bearer "):])):
            return AuthResult(success=True, auth_data=LoginPassword(user[5:].encode(), b""))
        status = json.dumps({"status": "401", "schemes": "bearer", "scope": "https://mail.test/"})
        await self.push("334 " + base64.b64encode(status.encode()).decode())
        await self._reader.readline()
        return AuthResult(success=False, handled=False, message="535 5.7.8 Username and Password not accepted")


class Spool:
    """aiosmtpd handler that keeps every accepted message on disk."""

    def __init__(self, directory: Path):
        self.directory = directory
        # Numbering goes on after the highest message kept, so that a restart
        # never overwrites one, even when earlier ones were deleted.
        self.count = max((int(p.stem) for p in directory.glob("*.eml") if p.stem.isdigit()), default=0)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = self.directory / f"{self.count:04d}"
        stem.with_suffix(".eml").write_bytes(envelope.original_content)
        envelope_record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
            "tls": server._tls_protocol is not None,
            "helo": session.host_name,
        }
        stem.with_suffix(".envelope.json").write_text(json.dumps(envelope_record, indent=2) + "\n")
        return "250 2.0.0 Message accepted for delivery"


def authenticator(account: Account):
    def check(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword) and account.check_password(auth_data.login, auth_data.password):
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)
    return check


def read_secret(env_name, file_name):
    if file_name:
        return Path(file_name).read_text().rstrip("\n")
    if env_name:
        return os.environ.get(env_name)
    return None


async def serve(args) -> None:
    directory = Path(args.dir).resolve()
    directory.mkdir(parents=True, exist_ok=True)
    ca_path, cert_path, key_path = make_certificates(directory)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert_path, key_path)

    account = Account(args.user, read_secret(args.password_env, args.password_file),
                      read_secret(args.token_env, args.token_file))
    spool = Spool(directory)
    loop = asyncio.get_running_loop()

    def factory():
        return DevSMTP(spool, account, hostname="devmail.localhost", tls_context=tls,
                       require_starttls=args.require_starttls, authenticator=authenticator(account),
                       auth_require_tls=not args.allow_plain_auth, enable_SMTPUTF8=True)

    servers = [await loop.create_server(factory, host="127.0.0.1", port=args.port)]
    port = servers[0].sockets[0].getsockname()[1]
    try:  # the same port on ::1, so "localhost" works whichever address comes first
        servers.append(await loop.create_server(factory, host="::1", port=port))
    except OSError:
        pass

    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    mechanisms = "LOGIN PLAIN XOAUTH2" if args.user else "none (no --user given)"
    print(f"devmail: listening on localhost port {port} (127.0.0.1{' and ::1' if len(servers) > 1 else ''})")
    print(f"devmail: STARTTLS offered; AUTH {mechanisms}")
    print(f"devmail: CA certificate {ca_path} (export SSL_CERT_FILE={ca_path})")
    print(f"devmail: messages are kept in {directory}")
    print(f"READY {port}", flush=True)

    await stop.wait()
    for server in servers:
        server.close()
        await server.wait_closed()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True, help="where the CA and the received messages are kept")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free port)")
    parser.add_argument("--user", help="the account's user name (login, or mailbox for XOAUTH2)")
    parser.add_argument("--password-env", default="DEVMAIL_PASSWORD",
                        help="environment variable with the account's password (default DEVMAIL_PASSWORD)")
    parser.add_argument("--password-file", help="file with the account's password")
    parser.add_argument("--token-env", default="DEVMAIL_TOKEN",
                        help="environment variable with the accepted XOAUTH2 token (default DEVMAIL_TOKEN)")
    parser.add_argument("--token-file", help="file with the accepted XOAUTH2 token")
    parser.add_argument("--require-starttls", action="store_true", help="refuse mail before STARTTLS")
    parser.add_argument("--allow-plain-auth", action="store_true", help="allow AUTH without TLS")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except OSError as error:
        # A port in use (or one that needs root) is the usual case: one line
        # that says what to do, not a traceback.
        if error.errno == errno.EADDRINUSE:
            print(f"devmail: port {args.port} is in use; pick another with --port, or --port 0 for any free one",
                  file=sys.stderr)
        else:
            print(f"devmail: cannot listen on port {args.port}: {error.strerror or error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
