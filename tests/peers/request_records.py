"""The request records the HTTPS test peers write and the suites read
(tests/support/https_api_peer.h, ReadRecords): for each request, in arrival
order, NNNN.body with the body and then NNNN.head with the request line and
the header lines; the head appears whole (renamed into place) once the body
is written, so a reader never sees half a record."""
import os
import threading


class RequestRecorder:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.count = 0

    def record(self, method, path, headers, body):
        if not self.directory:
            return
        with self.lock:
            name = os.path.join(self.directory, "%04d" % self.count)
            self.count += 1
        with open(name + ".body", "wb") as out:
            out.write(body)
        head = "%s %s\n" % (method, path) + "".join("%s: %s\n" % (k, v) for k, v in headers)
        with open(name + ".head.tmp", "w", encoding="latin-1") as out:
            out.write(head)
        os.rename(name + ".head.tmp", name + ".head")
