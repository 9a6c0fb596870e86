#!/usr/bin/python3
"""An HTTPS server standing in for the two mail APIs in tests.

Serves POST requests over TLS with the given certificate (Python's own
http.server and ssl) and answers each with the configured status and body.
Each request is recorded in the record directory as NNNN.body (the body's
bytes) and NNNN.head: the line "METHOD PATH", then one "Name: value" line
per request header in the order they arrived. The .head file is written
last, so its presence means the record is complete. Prints "READY <port>"
once it listens.

Modes for faults a real server does not produce on purpose:
  serve              the normal server (default)
  stall-handshake    accept TCP connections and never speak TLS
  stall-response     read the whole request, then never answer
  slow-read          read the body in small pieces with pauses, then answer
  trickle            answer the status and headers at once, then the body a
                     byte at a time, --trickle-rate bytes a second for
                     --trickle-for seconds
--answer-delay waits that long before each answer (a slow but moving service).
"""
import argparse
import http.server
import socket
import ssl
import sys
import time

from request_records import RequestRecorder


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--record-dir")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--body", default="")
    p.add_argument("--repeat", type=int, default=1, help="the answer is the body this many times")
    p.add_argument("--location", default=None,
                   help="Location header of the answer; {port} stands for the server's own port")
    p.add_argument("--echo-headers", action="store_true", help="answer with the request's header block")
    p.add_argument("--read-pause", type=float, default=0.02, help="slow-read: pause after each 64 KiB")
    p.add_argument("--plain", action="store_true",
                   help="speak plain HTTP without TLS (to prove a client refuses http:// URLs)")
    p.add_argument("--trickle-rate", type=float, default=2.0)
    p.add_argument("--trickle-for", type=float, default=40.0)
    p.add_argument("--answer-delay", type=float, default=0.0)
    p.add_argument("--mode", default="serve",
                   choices=["serve", "stall-handshake", "stall-response", "slow-read", "trickle"])
    return p.parse_args()


ARGS = parse_args()
RECORDER = RequestRecorder(ARGS.record_dir)
def record(method, path, headers, body):
    RECORDER.record(method, path, headers, body)

class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1, so that "Expect: 100-continue" on large bodies is answered.
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        if ARGS.mode != "slow-read":
            return self.rfile.read(length)
        chunks = []
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, 64 * 1024))
            if not piece:
                break
            chunks.append(piece)
            left -= len(piece)
            time.sleep(ARGS.read_pause)
        return b"".join(chunks)

    def do_POST(self):
        body = self.read_body()
        record(self.command, self.path, self.headers.items(), body)
        if ARGS.mode == "stall-response":
            time.sleep(3600)
            return
        time.sleep(ARGS.answer_delay)
        answer = ARGS.body.encode() * ARGS.repeat
        if ARGS.echo_headers:
            answer = str(self.headers).encode("latin-1")
        if ARGS.mode == "trickle":
            return self.trickle()
        self.send_response(ARGS.status)
        if ARGS.location:
            self.send_header("Location", ARGS.location.replace("{port}", str(self.server.server_address[1])))
        self.send_header("Content-Type", "application/json")
        if ARGS.status >= 200:  # an interim status carries no body
            self.send_header("Content-Length", str(len(answer)))
        self.send_header("Connection", "close")
        self.end_headers()
        if ARGS.status >= 200:
            self.wfile.write(answer)
        self.close_connection = True

    def trickle(self):
        length = int(ARGS.trickle_rate * ARGS.trickle_for)
        self.send_response(ARGS.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        try:
            for _ in range(length):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(1.0 / ARGS.trickle_rate)
        except OSError:
            pass  # the client gave up
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that rejects the certificate is expected in tests

    def server_bind(self):
        if ARGS.mode == "slow-read":
            # A small receive window makes the client's upload actually wait
            # for the reader instead of vanishing into socket buffers.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
        super().server_bind()


def stall_handshake():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ARGS.host, ARGS.port))
    listener.listen(16)
    print("READY %d" % listener.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)  # keep it open, say nothing


def main():
    if ARGS.mode == "stall-handshake":
        stall_handshake()
        return
    server = Server((ARGS.host, ARGS.port), Handler)
    if not ARGS.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(ARGS.cert, ARGS.key)
        # The handshake runs in the handler thread, so a client that gives up
        # on the certificate does not disturb the accept loop.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
