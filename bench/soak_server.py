#!/usr/bin/python3
"""The SMTP test server of tests/peers/smtp_server.py with a store that
counts instead of keeping: ten thousand messages must fill neither the disk
nor the server's memory, and a benchmark must not time file writes of the
messages.

Usage: soak_server.py [--marker TEXT] and every option of smtp_server.py
(--store DIR names the directory of the counts file).

The dialogue, TLS modes and logins are those of smtp_server.py. After each
accepted message, before the server answers the end of the data, DIR/counts
is replaced whole by one "key value" line each:
  messages N     accepted messages
  tls N          of them received over TLS
  auth-LOGIN N   of them sent after an AUTH LOGIN (also auth-PLAIN, auth-XOAUTH2)
  marked N       of them holding the --marker text (every one without --marker)
  bytes N        their raw data, in bytes
  rejected N     login attempts the server refused
"""

import argparse
import logging
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import smtp_server  # noqa: E402

MECHANISMS = ("LOGIN", "PLAIN", "XOAUTH2")


class CountingStore:
    marker = None

    def __init__(self, directory):
        self.directory = directory
        self.counts = {"messages": 0, "tls": 0, "marked": 0, "bytes": 0, "rejected": 0}
        for mechanism in MECHANISMS:
            self.counts["auth-" + mechanism] = 0
        self.write()

    def write(self):
        final = os.path.join(self.directory, "counts")
        temporary = final + ".tmp"
        with open(temporary, "w", encoding="ascii") as out:
            out.write("".join("%s %d\n" % item for item in self.counts.items()))
        os.replace(temporary, final)

    def auth_event(self, line):
        if "rejected" in line:
            self.counts["rejected"] += 1
            self.write()

    def message(self, envelope_lines, raw):
        self.counts["messages"] += 1
        self.counts["bytes"] += len(raw)
        if self.marker is None or self.marker in raw:
            self.counts["marked"] += 1
        for line in envelope_lines:
            words = line.split(" ")
            if words == ["tls", "1"]:
                self.counts["tls"] += 1
            elif words[0] == "auth" and len(words) >= 2 and words[1] in MECHANISMS:
                self.counts["auth-" + words[1]] += 1
        self.write()


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--marker")
    options, rest = parser.parse_known_args()
    if options.marker is not None:
        CountingStore.marker = options.marker.encode()
    # The server looks its store class up when it starts serving.
    smtp_server.Store = CountingStore
    sys.argv = [sys.argv[0]] + rest
    # A client that closes right after the end of the data, without waiting
    # for the reply to QUIT or sending a TLS close_notify, is the normal case
    # here; asyncio would report every such connection on stderr.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    smtp_server.main()


if __name__ == "__main__":
    main()
