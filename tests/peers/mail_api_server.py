#!/usr/bin/python3
"""An HTTPS server with the endpoints of the two mail APIs that large
messages need, as the services document them:

Gmail
  POST /gmail/v1/users/me/messages/send          JSON {"raw": base64url}
  POST /upload/gmail/v1/users/me/messages/send?uploadType=media       raw message
  POST /upload/gmail/v1/users/me/messages/send?uploadType=resumable   opens a
       session (X-Upload-Content-Length required); 200 with Location
  PUT  <session>                                 the message, or from an offset
       with Content-Range: bytes A-B/N; "Content-Range: bytes */N" asks for
       progress: 308 with Range: bytes=0-M (or no Range), 200 when complete
Microsoft Graph
  POST /v1.0/me/sendMail                         base64 MIME, 202
  POST /v1.0/me/messages                         base64 MIME, 201 {"id": ...}
  POST /v1.0/me/messages/ID/attachments/createUploadSession
                                                 201 {"uploadUrl": ...}
  PUT  /upload-session/S?tempauth=...            a range; 200 with
       nextExpectedRanges, 201 for the last; no Authorization allowed; ranges
       must follow each other, at most 4 MiB, multiples of 320 KiB but the last
  POST /v1.0/me/messages/ID/attachments          a fileAttachment under 3 MB
                                                 (contentBytes in base64), 201
  POST /v1.0/me/messages/ID/send                 202
  DELETE /v1.0/me/messages/ID                    204
Requests to Graph over 4 MB are refused with 413, as the service does.

Every request is recorded like https_api_server.py does (NNNN.head, NNNN.body
in --record-dir). Completed deliveries are also written whole: gmail-N.eml
(the message) and graph-ID.eml (the draft's MIME) with graph-ID.bin (the
uploaded attachment; further ones graph-ID.N.part, and every upload session's
AttachmentItem in graph-ID.items.json) once the draft was sent.

Faults on cue:
  --interrupt-after BYTES   the first Gmail session PUT is cut after BYTES
  --fail-range N            the Nth upload range (1-based) is answered 500
  --status-for PATH=CODE    answer CODE to requests whose path starts with PATH
  --session-location URI    the Location of a Gmail session opened: {port} is
                            this server's port, {session} the session's id
  --upload-base URL         Graph's upload sessions are handed out on this
                            origin instead of this server's own
  --cut-file PATH=FILE      when the first request whose path starts with PATH
                            arrives, FILE is cut to half its size before its
                            body is read (before "100 Continue" is sent), as
                            if the sender's attachment shrank mid-send
  --replace-file PATH=FILE,WITH
                            when the first request whose path starts with PATH
                            arrives, WITH is renamed over FILE (before its body
                            is read), as if the sender's attachment was
                            replaced mid-send
Prints "READY <port>" once it listens.
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import uuid

from request_records import RequestRecorder

KIB = 1024
GRAPH_LIMIT = 4 * 1024 * 1024


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record-dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--interrupt-after", type=int, default=0)
    p.add_argument("--fail-range", type=int, default=0)
    p.add_argument("--status-for", action="append", default=[])
    p.add_argument("--cut-file", default="")
    p.add_argument("--replace-file", default="")
    p.add_argument("--session-location", default="")
    p.add_argument("--upload-base", default="")
    return p.parse_args()


ARGS = parse_args()
RECORDER = RequestRecorder(ARGS.record_dir)
LOCK = threading.Lock()
STATE = {"gmail": 0, "interrupted": False, "ranges": 0}
SESSIONS = {}   # Gmail session id -> {"length": N, "data": bytearray}
DRAFTS = {}     # Graph draft id -> {"mime": bytes, "uploads": [{"item": {...}, "data": bytearray}], "sent": False}
UPLOADS = {}    # Graph upload session -> draft id


def record(method, path, headers, body):
    RECORDER.record(method, path, headers, body)

def write_file(name, data):
    path = os.path.join(ARGS.record_dir, name)
    with open(path + ".tmp", "wb") as out:
        out.write(data)
    os.rename(path + ".tmp", path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The answers go out in several small writes (session tickets, headers,
    # body); with Nagle on, each waits for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if body:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, message):
        self.answer(status, {"error": {"code": str(status), "message": message}})

    def read_body(self, limit=None):
        length = int(self.headers.get("Content-Length", "0"))
        if limit is not None and length > limit:
            return None
        return self.rfile.read(length)

    def base(self):
        # The service hands out URLs on the name it was reached by.
        host = self.headers.get("Host") or "%s:%d" % (ARGS.host, self.server.server_address[1])
        return "https://%s" % host

    def cut_file(self):
        if not ARGS.cut_file or STATE.get("cut"):
            return
        prefix, path = ARGS.cut_file.split("=", 1)
        if self.path.startswith(prefix):
            STATE["cut"] = True
            os.truncate(path, os.path.getsize(path) // 2)

    def replace_file(self):
        if not ARGS.replace_file or STATE.get("replaced"):
            return
        prefix, paths = ARGS.replace_file.split("=", 1)
        path, replacement = paths.split(",", 1)
        if self.path.startswith(prefix):
            STATE["replaced"] = True
            os.rename(replacement, path)

    def handle_expect_100(self):
        self.cut_file()
        self.replace_file()
        return super().handle_expect_100()

    def forced_status(self):
        for rule in ARGS.status_for:
            prefix, code = rule.rsplit("=", 1)
            if self.path.startswith(prefix):
                return int(code)
        return 0

    def bearer(self):
        return self.headers.get("Authorization", "").startswith("Bearer ")

    # ---- dispatch ----
    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        self.cut_file()
        self.replace_file()
        path = self.path.split("?", 1)[0]
        graph = path.startswith("/v1.0/")
        if method == "PUT" and path.startswith("/upload/gmail/"):
            return self.gmail_session_put()
        body = self.read_body(GRAPH_LIMIT if graph else None)
        if body is None:
            self.close_connection = True
            record(method, self.path, self.headers.items(), b"")
            return self.error(413, "Request Entity Too Large")
        if method == "PUT" and path.startswith("/upload-session/"):
            record(method, self.path, self.headers.items(), body)
            return self.graph_range(path, body)
        record(method, self.path, self.headers.items(), body)
        forced = self.forced_status()
        if forced:
            return self.error(forced, "forced failure")
        if not self.bearer():
            return self.error(401, "missing bearer token")
        if method == "POST" and path == "/gmail/v1/users/me/messages/send":
            return self.gmail_deliver(base64.urlsafe_b64decode(json.loads(body)["raw"] + "=="))
        if method == "POST" and path == "/upload/gmail/v1/users/me/messages/send":
            if "uploadType=media" in self.path:
                return self.gmail_deliver(body)
            if "uploadType=resumable" in self.path:
                return self.gmail_open()
        if graph:
            return self.graph(method, path, body)
        self.error(404, "no such endpoint")

    # ---- Gmail ----
    def gmail_deliver(self, message):
        with LOCK:
            STATE["gmail"] += 1
            n = STATE["gmail"]
        write_file("gmail-%d.eml" % n, message)
        self.answer(200, {"id": "g%d" % n, "labelIds": ["SENT"]})

    def gmail_open(self):
        length = self.headers.get("X-Upload-Content-Length")
        if length is None or self.headers.get("X-Upload-Content-Type") != "message/rfc822":
            return self.error(400, "upload length and type required")
        session = uuid.uuid4().hex
        SESSIONS[session] = {"length": int(length), "data": bytearray()}
        location = "%s/upload/gmail/v1/users/me/messages/send?uploadType=resumable&upload_id=%s" % (
            self.base(), session)
        if ARGS.session_location:
            location = ARGS.session_location.replace("{port}", str(self.server.server_address[1])).replace(
                "{session}", session)
        self.answer(200, b"", [("Location", location)])

    def gmail_session_put(self):
        session = self.path.rsplit("upload_id=", 1)[-1]
        state = SESSIONS.get(session)
        length = int(self.headers.get("Content-Length", "0"))
        content_range = self.headers.get("Content-Range", "")
        if state is None or not self.bearer():
            self.read_body()
            record("PUT", self.path, self.headers.items(), b"")
            return self.error(404, "no such session")
        total = state["length"]
        if content_range.startswith("bytes */"):
            self.read_body()
            record("PUT", self.path, self.headers.items(), b"")
            if len(state["data"]) == total:
                return self.answer(200, {"id": "done"})
            headers = [("Range", "bytes=0-%d" % (len(state["data"]) - 1))] if state["data"] else []
            return self.answer(308, b"", headers)
        start = 0
        if content_range.startswith("bytes "):
            start = int(content_range[6:].split("-", 1)[0])
        if start != len(state["data"]):
            self.read_body()
            record("PUT", self.path, self.headers.items(), b"")
            return self.error(400, "range does not follow what was stored")
        if ARGS.interrupt_after and not STATE["interrupted"]:
            STATE["interrupted"] = True
            part = self.rfile.read(min(length, ARGS.interrupt_after))
            state["data"] += part
            record("PUT", self.path, self.headers.items(), part)
            self.close_connection = True
            self.connection.shutdown(2)
            return
        data = self.rfile.read(length)
        record("PUT", self.path, self.headers.items(), data)
        state["data"] += data
        if len(state["data"]) != total:
            return self.error(400, "incomplete upload")
        self.gmail_deliver(bytes(state["data"]))

    # ---- Graph ----
    def graph(self, method, path, body):
        parts = path.split("/")  # ['', 'v1.0', 'me', ...]
        if method == "POST" and path == "/v1.0/me/sendMail":
            return self.answer(202)
        if method == "POST" and path == "/v1.0/me/messages":
            draft = "AAMk" + uuid.uuid4().hex[:12]
            DRAFTS[draft] = {"mime": base64.b64decode(body), "uploads": [], "sent": False}
            return self.answer(201, {"id": draft, "isDraft": True})
        if len(parts) >= 5 and parts[3] == "messages" and parts[4] in DRAFTS:
            draft = DRAFTS[parts[4]]
            rest = "/".join(parts[5:])
            if method == "POST" and rest == "attachments/createUploadSession":
                item = json.loads(body)["AttachmentItem"]
                if item.get("attachmentType") != "file" or not item.get("name"):
                    return self.error(400, "bad AttachmentItem")
                item["size"] = int(item["size"])
                draft["uploads"].append({"item": item, "data": bytearray()})
                session = uuid.uuid4().hex
                UPLOADS[session] = (parts[4], len(draft["uploads"]) - 1)
                url = "%s/upload-session/%s?tempauth=SECRET-UPLOAD-CREDENTIAL-%s" % (
                    ARGS.upload_base or self.base(), session, session)
                return self.answer(201, {"uploadUrl": url, "expirationDateTime": "2030-01-01T00:00:00Z"})
            if method == "POST" and rest == "attachments":
                item = json.loads(body)
                if item.get("@odata.type") != "#microsoft.graph.fileAttachment" or not item.get("name"):
                    return self.error(400, "bad fileAttachment")
                data = base64.b64decode(item.pop("contentBytes"), validate=True)
                if len(data) >= 3 * KIB * KIB:
                    return self.error(400, "use an upload session for 3 MB or more")
                item["size"] = len(data)
                draft["uploads"].append({"item": item, "data": bytearray(data)})
                return self.answer(201, {"id": "attachment-%d" % len(draft["uploads"])})
            if method == "POST" and rest == "send":
                if any(len(u["data"]) != u["item"]["size"] for u in draft["uploads"]):
                    return self.error(400, "attachment incomplete")
                draft["sent"] = True
                write_file("graph-%s.eml" % parts[4], draft["mime"])
                uploads = draft["uploads"]
                write_file("graph-%s.bin" % parts[4], bytes(uploads[0]["data"]) if uploads else b"")
                for n, upload in enumerate(uploads[1:], 2):
                    write_file("graph-%s.%d.part" % (parts[4], n), bytes(upload["data"]))
                write_file("graph-%s.items.json" % parts[4], json.dumps([u["item"] for u in uploads]).encode())
                return self.answer(202)
            if method == "DELETE" and rest == "":
                del DRAFTS[parts[4]]
                return self.answer(204)
        self.error(404, "no such endpoint")

    def graph_range(self, path, body):
        session = path.rsplit("/", 1)[-1]
        draft_id, index = UPLOADS.get(session, (None, 0))
        if draft_id is None or draft_id not in DRAFTS:
            return self.error(404, "no such upload session")
        if "Authorization" in self.headers:
            return self.error(401, "the upload URL takes no Authorization header")
        upload = DRAFTS[draft_id]["uploads"][index]
        with LOCK:
            STATE["ranges"] += 1
            number = STATE["ranges"]
        if ARGS.fail_range and number == ARGS.fail_range:
            return self.error(500, "range store failed")
        content_range = self.headers.get("Content-Range", "")
        try:
            span, total = content_range[6:].split("/")
            start, end = (int(x) for x in span.split("-"))
            total = int(total)
        except ValueError:
            return self.error(400, "bad Content-Range")
        size = end - start + 1
        last = end + 1 == total
        if (not content_range.startswith("bytes ") or total != upload["item"]["size"] or start != len(upload["data"])
                or size != len(body) or size > 4 * KIB * KIB or (not last and size % (320 * KIB) != 0)):
            return self.error(416, "range not acceptable")
        upload["data"] += body
        if last:
            return self.answer(201, {"id": "attachment"})
        return self.answer(200, {"nextExpectedRanges": ["%d-" % (end + 1)]})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    server = Server((ARGS.host, ARGS.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
