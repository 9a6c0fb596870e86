#!/usr/bin/python3
"""An SMTP server that speaks TLS from the first byte but no TLS version
above 1.2, as older appliances still do: for the client's minimum-version
setting, which real servers on this machine (all TLS 1.3) cannot exercise.

Usage: tls12_smtp.py --cert PEM --key KEY
Prints "READY <port>", then serves connections one after the other until it
is stopped: handshake, "220", then "250" to every line (354 to DATA, 250
after the end of data), "221" to QUIT. Each successful handshake prints
"TLS <version>" on stdout.
"""
import argparse
import socket
import ssl
import sys


def serve(conn):
    reader = conn.makefile("rb")
    conn.sendall(b"220 tls12.test ESMTP\r\n")
    in_data = False
    for line in reader:
        if in_data:
            if line in (b".\r\n", b".\n"):
                in_data = False
                conn.sendall(b"250 2.0.0 queued\r\n")
            continue
        verb = line[:4].upper()
        if verb == b"QUIT":
            conn.sendall(b"221 bye\r\n")
            return
        if verb == b"DATA":
            in_data = True
            conn.sendall(b"354 go ahead\r\n")
        else:
            conn.sendall(b"250 ok\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("READY %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            with context.wrap_socket(raw, server_side=True) as conn:
                print("TLS %s" % conn.version(), flush=True)
                serve(conn)
        except (ssl.SSLError, OSError) as error:
            print("FAILED %s" % error, flush=True, file=sys.stderr)


if __name__ == "__main__":
    main()
