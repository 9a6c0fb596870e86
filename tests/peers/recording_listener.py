#!/usr/bin/python3
"""A listener that stands for a host the library must never reach: it
records every connection it accepts, before any byte is read, as conn-N in
--record-dir, then speaks TLS with the given certificate, records the
request head like the API peers do (NNNN.head, NNNN.body) and answers 200,
so that a client that wrongly came here would believe it succeeded.

Listens on the same port on each --host; prints "READY <port>".
"""
import argparse
import os
import socket
import ssl
import sys
import threading

from request_records import RequestRecorder


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record-dir", required=True)
    p.add_argument("--host", action="append", default=[])
    p.add_argument("--port", type=int, default=0)
    return p.parse_args()


ARGS = parse_args()
RECORDER = RequestRecorder(ARGS.record_dir)
LOCK = threading.Lock()
COUNT = [0]


def note_connection(peer):
    with LOCK:
        COUNT[0] += 1
        name = os.path.join(ARGS.record_dir, "conn-%d" % COUNT[0])
    with open(name, "w") as out:
        out.write("%s\n" % (peer,))


def serve(conn, peer, context):
    note_connection(peer)
    try:
        conn.settimeout(10)
        tls = context.wrap_socket(conn, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            piece = tls.recv(4096)
            if not piece:
                break
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, _, rest = lines[0].partition(" ")
        path = rest.rsplit(" ", 1)[0]
        headers = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]
        RECORDER.record(method, path, headers, body)
        answer = b'{"id": "taken"}'
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                    b"Connection: close\r\n\r\n%s" % (len(answer), answer))
        tls.close()
    except (OSError, ssl.SSLError, ValueError, IndexError):
        conn.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    listeners = []
    port = ARGS.port
    for host in ARGS.host or ["127.0.0.1"]:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(16)
        port = listener.getsockname()[1]
        listeners.append(listener)

    def accept(listener):
        while True:
            conn, peer = listener.accept()
            threading.Thread(target=serve, args=(conn, peer, context), daemon=True).start()

    for listener in listeners:
        threading.Thread(target=accept, args=(listener,), daemon=True).start()
    print("READY %d" % port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
