#!/usr/bin/python3
"""Parses one composed message with Python's email package and reports it.

usage: parse_message.py MESSAGE_FILE [ATTACHMENT_OUT]

Prints one JSON object (ASCII, one key per line) with what a mail reader
would see: the defects the parser found in the message and in each part,
header-level defects by header name, the decoded From display name, the
parts, and the attachment's decoded size. The attachment's decoded bytes are
written to ATTACHMENT_OUT, so the caller can compare them with the file.
Also what the wire form holds: the longest line, the longest RFC 2047
encoded word, and each encoded word that does not decode to whole UTF-8
characters on its own (readers that decode word by word show those as
garbage).
"""
import base64
import binascii
import email
import email.policy
import json
import re
import sys

ENCODED_WORD = re.compile(rb"=\?([^?\s]+)\?([BbQq])\?([^?\s]*)\?=")


def word_problems(raw):
    header = raw.split(b"\r\n\r\n", 1)[0]
    longest, split = 0, []
    for match in ENCODED_WORD.finditer(header):
        longest = max(longest, len(match.group(0)))
        if match.group(2) not in (b"B", b"b") or match.group(1).lower() != b"utf-8":
            continue
        try:
            base64.b64decode(match.group(3), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            split.append(match.group(0).decode("ascii"))
    return longest, split


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)

    header_defects = []
    for name, value in message.items():
        header_defects += ["%s: %s" % (name, d) for d in getattr(value, "defects", ())]

    sender = message["From"]
    sender_addresses = sender.addresses if sender is not None else ()
    longest_word, split_words = word_problems(raw)
    report = {
        "defects": [],
        "header_defects": header_defects,
        "from_name": sender_addresses[0].display_name if sender_addresses else "",
        "from_address": sender_addresses[0].addr_spec if sender_addresses else "",
        "to": [a.addr_spec for a in message["To"].addresses] if message["To"] is not None else [],
        "to_names": [a.display_name for a in message["To"].addresses] if message["To"] is not None else [],
        "cc": [a.addr_spec for a in message["Cc"].addresses] if message["Cc"] is not None else [],
        "cc_names": [a.display_name for a in message["Cc"].addresses] if message["Cc"] is not None else [],
        "charset": message.get_content_charset() or "",
        "transfer_encoding": str(message.get("Content-Transfer-Encoding", "")),
        "longest_line": max(len(line) for line in raw.split(b"\r\n")),
        "longest_word": longest_word,
        "split_words": split_words,
        "subject": str(message["Subject"] or ""),
        "content_type": message.get_content_type(),
        "boundary": message.get_boundary() or "",
        "is_multipart": message.is_multipart(),
        "parts": len(message.get_payload()) if message.is_multipart() else 1,
        "text": "",
        "attachment_type": "",
        "attachment_filename": "",
        "attachment_size": -1,
    }
    if message.is_multipart():
        text_part, attachment = message.get_payload()[0], message.get_payload()[-1]
        report["text"] = text_part.get_payload(decode=True).decode("utf-8", "replace")
        data = attachment.get_payload(decode=True)
        report["attachment_type"] = attachment.get_content_type()
        report["attachment_filename"] = attachment.get_filename() or ""
        report["attachment_size"] = len(data)
        if len(sys.argv) > 2:
            with open(sys.argv[2], "wb") as f:
                f.write(data)
    else:
        report["text"] = message.get_payload(decode=True).decode("utf-8", "replace")
    # Collected last: decoding a payload records its own defects (bad
    # base64 padding, for one) on the part.
    for index, part in enumerate(message.walk()):
        report["defects"] += ["part %d: %s" % (index, type(d).__name__) for d in part.defects]
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
