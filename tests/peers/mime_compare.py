#!/usr/bin/python3
"""Compares two Internet messages as Python's email package parses them.

Usage:
  mime_compare.py EXPECTED RECEIVED [--vary HEADER]... [--absent HEADER]...
                  [--attachment FILE]

Both files are parsed with email.message_from_bytes. The messages are equal
when every part (the top level included) has the same header fields in the
same order, with the same values except for the fields named by --vary
(present in both, values free: a Date or Message-Id stamped at another
moment), and the same decoded payload bytes. --absent HEADER requires that
RECEIVED has no such field anywhere. --attachment FILE requires a part whose
decoded payload is FILE's bytes. Exit status 0 when everything holds;
otherwise each difference is printed and the status is 1.
"""

import argparse
import email
import email.policy
import sys


def parse(path):
    with open(path, "rb") as source:
        return email.message_from_bytes(source.read(), policy=email.policy.compat32)


def describe(message):
    parts = []
    for part in message.walk():
        payload = None if part.is_multipart() else part.get_payload(decode=True)
        parts.append((list(part.items()), payload))
    return parts


def compare(expected, received, vary):
    problems = []
    want, got = describe(expected), describe(received)
    if len(want) != len(got):
        problems.append("part count: expected %d, received %d" % (len(want), len(got)))
    for index, ((want_headers, want_payload), (got_headers, got_payload)) in enumerate(zip(want, got)):
        want_names = [name.lower() for name, _ in want_headers]
        got_names = [name.lower() for name, _ in got_headers]
        if want_names != got_names:
            problems.append("part %d header names: expected %r, received %r" % (index, want_names, got_names))
            continue
        for (name, want_value), (_, got_value) in zip(want_headers, got_headers):
            if name.lower() not in vary and want_value != got_value:
                problems.append("part %d %s: expected %r, received %r" % (index, name, want_value, got_value))
        if want_payload != got_payload:
            problems.append(
                "part %d payload: expected %r, received %r"
                % (index, (want_payload or b"")[:200], (got_payload or b"")[:200])
            )
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("expected")
    parser.add_argument("received")
    parser.add_argument("--vary", action="append", default=[])
    parser.add_argument("--absent", action="append", default=[])
    parser.add_argument("--attachment")
    options = parser.parse_args()
    expected, received = parse(options.expected), parse(options.received)
    problems = compare(expected, received, {name.lower() for name in options.vary})
    for name in options.absent:
        for part in received.walk():
            if part.get_all(name):
                problems.append("received message has a %s field: %r" % (name, part.get_all(name)))
    if options.attachment:
        with open(options.attachment, "rb") as source:
            wanted = source.read()
        payloads = [p.get_payload(decode=True) for p in received.walk() if not p.is_multipart()]
        if wanted not in payloads:
            problems.append("no part of the received message holds the attachment's %d bytes" % len(wanted))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
