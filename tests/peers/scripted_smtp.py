#!/usr/bin/python3
"""A scripted SMTP server for tests: it plays a transcript, step by step.

Real servers never stall in the middle of a line, send a bare CR or a NUL
byte, or answer with three characters; this peer does whatever its
transcript says, and records every byte the client sent.

Usage:
  scripted_smtp.py --script FILE [--record FILE] [--port N] [--host ADDR]
                   [--cert PEM --key KEY] [--connections N] [--timeout SECONDS]

It listens on ADDR (default 127.0.0.1) and PORT (0, the default, picks a free
one), prints "READY <port>" on stdout, then accepts N connections (default 1)
one after the other and plays the whole transcript on each. Every byte the
client sends (decrypted, once TLS is on) is appended to the record file as it
arrives. At the end it prints one line per connection ("OK", or the reason the
play stopped) and exits 0 when every connection played to the end. Each TLS
handshake also prints "SNI <name>" (or "SNI -" when the client sent none).

Transcript: one step per line; blank lines and lines starting with "#" are
ignored. TEXT is everything after the single space that follows the keyword,
with these escapes: \\r \\n \\t \\0 \\\\ \\xHH, and \\s for a space (so a
trailing space stays visible).

  send TEXT            send TEXT as it stands
  reply TEXT           send TEXT followed by \\r\\n
  expect [PREFIX]      read one line from the client (through its LF); with a
                       PREFIX the line must begin with it, else the play stops
                       with "MISMATCH"
  data                 read lines until the end-of-data line ".\\r\\n"
  read N               read exactly N bytes
  drain [SECONDS]      read until the client closes, or nothing arrives for
                       SECONDS (default 2)
  tls                  TLS handshake as the server with --cert/--key; as the
                       first step it gives TLS from the first byte, after a
                       reply to STARTTLS it switches the connection
  stall SECONDS        do nothing for SECONDS (fractions allowed)
  trickle SECONDS TEXT send TEXT one byte at a time with a pause of SECONDS
                       after each byte, over and over, until the client goes
                       away (then the play goes on with the next step)
  close                orderly close (FIN); the play of this connection ends
  reset                abortive close (RST); the play of this connection ends

Example (a STARTTLS dialogue):
  reply 220 mail.test ESMTP
  expect EHLO
  reply 250-mail.test
  reply 250 STARTTLS
  expect STARTTLS
  reply 220 go ahead
  tls
  expect EHLO
  reply 250 mail.test
"""

import argparse
import re
import socket
import ssl
import struct
import sys
import time

_ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|.)", re.S)
_SIMPLE = {b"r": b"\r", b"n": b"\n", b"t": b"\t", b"0": b"\0", b"\\": b"\\", b"s": b" "}


def unescape(text):
    def one(match):
        code = match.group(1)
        if code[:1] == b"x" and len(code) == 3:
            return bytes([int(code[1:], 16)])
        if code in _SIMPLE:
            return _SIMPLE[code]
        raise ValueError("unknown escape \\" + code.decode("latin-1"))

    return _ESCAPE.sub(one, text.encode("latin-1"))


def parse_script(path):
    steps = []
    with open(path, encoding="latin-1") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\r\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            keyword, _, rest = line.partition(" ")
            steps.append((number, keyword, rest))
    return steps


class Stop(Exception):
    """Ends the play of one connection with a report line."""


class Connection:
    def __init__(self, sock, record, timeout):
        self.sock = sock
        self.record = record
        self.timeout = timeout
        sock.settimeout(timeout)

    def recv(self, size):
        try:
            data = self.sock.recv(size)
        except socket.timeout:
            raise Stop("TIMEOUT waiting for the client")
        except (ConnectionError, ssl.SSLError) as e:
            raise Stop("CLIENT-CLOSED (%s)" % e)
        if data and self.record is not None:
            self.record.write(data)
            self.record.flush()
        return data

    def read_line(self):
        # One byte at a time: nothing after the line may be taken from the
        # socket, or a TLS handshake that follows would lose its first bytes.
        line = b""
        while not line.endswith(b"\n"):
            byte = self.recv(1)
            if not byte:
                raise Stop("CLIENT-CLOSED after %r" % line)
            line += byte
        return line

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (ConnectionError, ssl.SSLError) as e:
            raise Stop("CLIENT-CLOSED (%s)" % e)


def play(conn, steps, tls_context):
    for number, keyword, rest in steps:
        where = "step %d (%s)" % (number, keyword)
        if keyword == "send":
            conn.send(unescape(rest))
        elif keyword == "reply":
            conn.send(unescape(rest) + b"\r\n")
        elif keyword == "expect":
            line = conn.read_line()
            prefix = unescape(rest)
            if not line.startswith(prefix):
                raise Stop("MISMATCH %s: want %r, got %r" % (where, prefix, line))
        elif keyword == "data":
            while conn.read_line() != b".\r\n":
                pass
        elif keyword == "read":
            left = int(rest)
            while left > 0:
                chunk = conn.recv(left)
                if not chunk:
                    raise Stop("CLIENT-CLOSED at %s" % where)
                left -= len(chunk)
        elif keyword == "drain":
            conn.sock.settimeout(float(rest) if rest else 2.0)
            try:
                while conn.recv(4096):
                    pass
            except Stop:
                pass
            conn.sock.settimeout(conn.timeout)
        elif keyword == "tls":
            if tls_context is None:
                raise Stop("NO-CERT for %s" % where)
            try:
                conn.sock = tls_context.wrap_socket(conn.sock, server_side=True)
            except (ssl.SSLError, ConnectionError, socket.timeout) as e:
                raise Stop("TLS-FAILED %s: %s" % (where, e))
        elif keyword == "stall":
            time.sleep(float(rest))
        elif keyword == "trickle":
            pause, _, text = rest.partition(" ")
            data = unescape(text)
            try:
                while True:
                    for i in range(len(data)):
                        conn.sock.sendall(data[i : i + 1])
                        time.sleep(float(pause))
            except (ConnectionError, ssl.SSLError, OSError):
                pass
        elif keyword == "close":
            return
        elif keyword == "reset":
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        else:
            raise Stop("BAD-STEP %s" % where)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    steps = parse_script(args.script)
    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)
        # The client's SNI, for tests that check which name it asked for.
        tls_context.sni_callback = lambda _sock, name, _ctx: print("SNI %s" % (name or "-"), flush=True)

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(8)
    listener.settimeout(args.timeout)
    print("READY %d" % listener.getsockname()[1], flush=True)

    record = open(args.record, "ab") if args.record else None
    ok = True
    for _ in range(args.connections):
        try:
            sock, _ = listener.accept()
        except socket.timeout:
            print("NO-CLIENT", flush=True)
            ok = False
            break
        conn = Connection(sock, record, args.timeout)
        try:
            play(conn, steps, tls_context)
            print("OK", flush=True)
        except Stop as e:
            print(str(e), flush=True)
            ok = False
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass
    if record is not None:
        record.close()
    listener.close()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
