#!/usr/bin/python3
"""A minimal SMTP sink for the send comparison: answers every command at
once, swallows the data as fast as the socket delivers it, and serves one
connection after another. It does no parsing beyond finding the end of
data, so the sender's own speed is what the comparison sees.

Usage: minimal_sink.py PORT
"""
import socket
import sys


def serve(conn):
    conn.sendall(b"220 sink ESMTP\r\n")
    pending = b""
    in_data = False
    while True:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return
        if in_data:
            tail = pending[-4:] + chunk
            if b"\r\n.\r\n" in tail or tail == b".\r\n":
                in_data = False
                pending = b""
                conn.sendall(b"250 2.0.0 queued\r\n")
            else:
                pending = tail[-4:]
            continue
        pending += chunk
        while b"\n" in pending and not in_data:
            line, pending = pending.split(b"\n", 1)
            verb = line[:4].upper()
            if verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            if verb == b"DATA":
                conn.sendall(b"354 go ahead\r\n")
                in_data = True
                rest = pending
                pending = b""
                if b"\r\n.\r\n" in rest:
                    in_data = False
                    conn.sendall(b"250 2.0.0 queued\r\n")
                else:
                    pending = rest[-4:]
            elif verb in (b"EHLO", b"HELO"):
                conn.sendall(b"250-sink\r\n250 8BITMIME\r\n" if verb == b"EHLO" else b"250 sink\r\n")
            else:
                conn.sendall(b"250 ok\r\n")


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                serve(conn)
            except OSError:
                pass


if __name__ == "__main__":
    main()
