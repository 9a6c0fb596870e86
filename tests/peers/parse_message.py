#!/usr/bin/python3
"""Parses one composed message with Python's email package and reports it.

usage: parse_message.py MESSAGE_FILE [ATTACHMENT_OUT]

Prints one JSON object (ASCII, one key per line) with what a mail reader
would see: the defects the parser found in the message and in each part,
header-level defects by header name, the decoded From display name, the
parts, and the attachment's decoded size. The attachment's decoded bytes are
written to ATTACHMENT_OUT, so the caller can compare them with the file.
"""
import email
import email.policy
import json
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)

    header_defects = []
    for name, value in message.items():
        header_defects += ["%s: %s" % (name, d) for d in getattr(value, "defects", ())]

    sender = message["From"]
    sender_addresses = sender.addresses if sender is not None else ()
    report = {
        "defects": [],
        "header_defects": header_defects,
        "from_name": sender_addresses[0].display_name if sender_addresses else "",
        "from_address": sender_addresses[0].addr_spec if sender_addresses else "",
        "to": [a.addr_spec for a in message["To"].addresses] if message["To"] is not None else [],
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
