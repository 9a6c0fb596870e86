#!/usr/bin/python3
"""Reads one message with Python's email package (policy=default) and lists
what a mail reader sees in it.

usage: mime_parts.py MESSAGE_FILE

Prints one JSON object: the message's structure as nested content types
("multipart/mixed(text/plain,image/png)"), the defects found in the message
and in every part, the defects of every header value by part and header
name, the decoded From/To/Subject, the longest line of the wire form, and
for every leaf part in order its content type, charset, transfer encoding,
disposition, file name, name parameter, Content-ID and decoded bytes (hex).
"""
import email
import email.policy
import json
import sys


def shape(part):
    if part.is_multipart():
        return "%s(%s)" % (part.get_content_type(), ",".join(shape(p) for p in part.get_payload()))
    return part.get_content_type()


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.default)
    leaves = []
    header_defects = []
    for index, part in enumerate(message.walk()):
        for name, value in part.items():
            header_defects += ["part %d: %s: %s" % (index, name, d) for d in getattr(value, "defects", ())]
        if part.is_multipart():
            continue
        data = part.get_payload(decode=True) or b""
        leaves.append({
            "type": part.get_content_type(),
            "charset": part.get_content_charset() or "",
            "encoding": str(part.get("Content-Transfer-Encoding", "")),
            "disposition": part.get_content_disposition() or "",
            "filename": part.get_filename() or "",
            "name": part.get_param("name", "") if part.get_param("name") is not None else "",
            "cid": str(part.get("Content-ID", "")),
            "hex": data.hex(),
        })
    defects = []
    for index, part in enumerate(message.walk()):
        defects += ["part %d: %s" % (index, type(d).__name__) for d in part.defects]
    report = {
        "shape": shape(message),
        "defects": defects,
        "header_defects": header_defects,
        "from": str(message["From"] or ""),
        "to": [a.addr_spec for a in message["To"].addresses] if message["To"] is not None else [],
        "bcc": str(message["Bcc"] or ""),
        "subject": str(message["Subject"] or ""),
        "longest_line": max(len(line) for line in raw.split(b"\r\n")),
        "bare_lf": raw.replace(b"\r\n", b"").count(b"\n"),
        "leaves": leaves,
    }
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
