#!/usr/bin/python3
"""An aiosmtpd server with a recipient policy and DSN, for the command's tests.

Usage:
  policy_smtp.py --store DIR [--port N] [--dsn]

It listens on 127.0.0.1 (PORT 0 picks a free one) and prints "READY <port>".
A recipient whose local part begins with "refuse" is answered
"550 5.1.1 No such user", one beginning with "defer" "451 4.3.0 Try again
later"; every other recipient is taken. With --dsn the server offers DSN
(RFC 3461) and takes RET and ENVID on MAIL, NOTIFY and ORCPT on RCPT.

Every accepted message becomes DIR/NNNN.eml (the data as received) and
DIR/NNNN.json: {"mail_from", "rcpt": [...], "mail_params": {...},
"rcpt_params": {address: {...}}}; the JSON file is written last.
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import warnings

from aiosmtpd.smtp import SMTP

DSN_MAIL = ("RET", "ENVID")
DSN_RCPT = ("NOTIFY", "ORCPT")


class PolicySMTP(SMTP):
    offer_dsn = False

    def _getparams(self, params):
        # aiosmtpd refuses any parameter it does not know; the DSN ones are
        # taken out first and kept for the envelope record.
        found = super()._getparams(params)
        if found is None or not self.offer_dsn:
            return found
        kept = {name: found.pop(name) for name in DSN_MAIL + DSN_RCPT if name in found}
        self._dsn_params = kept
        return found

    async def smtp_MAIL(self, arg):
        self._dsn_params = {}
        await super().smtp_MAIL(arg)
        if self.envelope.mail_from is not None:
            self.envelope.mail_params = dict(self._dsn_params)

    async def smtp_RCPT(self, arg):
        self._dsn_params = {}
        before = len(self.envelope.rcpt_tos)
        await super().smtp_RCPT(arg)
        if len(self.envelope.rcpt_tos) > before:
            self.envelope.rcpt_params = getattr(self.envelope, "rcpt_params", {})
            self.envelope.rcpt_params[self.envelope.rcpt_tos[-1]] = dict(self._dsn_params)


class Handler:
    def __init__(self, directory, dsn):
        self.directory = directory
        self.dsn = dsn
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.dsn:
            responses.insert(-1, "250-DSN")
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@")[0].lower()
        if local.startswith("refuse"):
            return "550 5.1.1 No such user"
        if local.startswith("defer"):
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.directory, "%04d" % self.count)
        with open(stem + ".eml", "wb") as out:
            out.write(envelope.original_content)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt": list(envelope.rcpt_tos),
            "mail_params": getattr(envelope, "mail_params", {}),
            "rcpt_params": getattr(envelope, "rcpt_params", {}),
        }
        with open(stem + ".json.tmp", "w", encoding="utf-8") as out:
            json.dump(record, out)
        os.rename(stem + ".json.tmp", stem + ".json")
        return "250 2.0.0 Message accepted"


async def serve(options):
    handler = Handler(options.store, options.dsn)

    def protocol():
        smtp = PolicySMTP(handler, hostname="policy.test", data_size_limit=None, timeout=60)
        smtp.offer_dsn = options.dsn
        return smtp

    loop = asyncio.get_running_loop()
    server = await loop.create_server(protocol, host="127.0.0.1", port=options.port)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


def main():
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dsn", action="store_true")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
