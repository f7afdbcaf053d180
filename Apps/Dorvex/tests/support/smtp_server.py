"""An SMTP server for the tests of Dorvex's mail sender, made with aiosmtpd.

Usage: smtp_server.py RECORD_FOLDER [options]

  --tls CERT KEY     the server's certificate and key (for the two below)
  --starttls         STARTTLS offered, and required before MAIL
  --smtps            TLS from the first byte
  --auth USER:PASS   AUTH PLAIN or LOGIN required (allowed without TLS)

Listens on 127.0.0.1 on a port of the system's choice and prints "PORT n"
when it serves.

Records, in the record folder, each written under a temporary name first:
  conn-NNNN   one empty file per connection
  msg-NNNN    one per accepted message: "FROM <address>", "RCPT <address>"
              for each recipient, an empty line, then the message as received
              (leading dots already removed)
  stall-NNNN  one per transfer whose end of DATA is never answered

The local part of a recipient chooses the answer:
  refuse-550@...  its RCPT is answered 550
  refuse-451@...  its RCPT is answered 451
  data-554@...    the end of DATA is answered 554
  data-451@...    the end of DATA is answered 451
  stall@...       the end of DATA is never answered
"""

import asyncio
import itertools
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

record_dir = sys.argv[1]
options = sys.argv[2:]
counters = {}


def record(kind, data=b""):
    number = next(counters.setdefault(kind, itertools.count(1)))
    path = os.path.join(record_dir, "%s-%04d" % (kind, number))
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def local_part(address):
    return address.rsplit("@", 1)[0]


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = local_part(address)
        if local == "refuse-550":
            return "550 5.1.1 Mailbox unavailable"
        if local == "refuse-451":
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        locals_ = {local_part(a) for a in envelope.rcpt_tos}
        if "data-554" in locals_:
            return "554 5.6.0 Message refused"
        if "data-451" in locals_:
            return "451 4.3.0 Try again later"
        if "stall" in locals_:
            record("stall")
            await asyncio.sleep(3600)
        head = "FROM %s\n" % envelope.mail_from
        head += "".join("RCPT %s\n" % a for a in envelope.rcpt_tos)
        record("msg", head.encode("utf-8", "surrogateescape") + b"\n" + envelope.content)
        return "250 OK"


class RecordingSMTP(SMTP):
    def connection_made(self, transport):
        if self.transport is None:
            record("conn")
        super().connection_made(transport)


def main():
    tls = None
    starttls = smtps = False
    credentials = None
    i = 0
    while i < len(options):
        if options[i] == "--tls":
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(options[i + 1], options[i + 2])
            i += 3
            continue
        if options[i] == "--starttls":
            starttls = True
        elif options[i] == "--smtps":
            smtps = True
        elif options[i] == "--auth":
            credentials = options[i + 1].encode()
            i += 1
        i += 1

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and (
            auth_data.login + b":" + auth_data.password == credentials)
        # Not handled: aiosmtpd then answers a failure with 535.
        return AuthResult(success=ok, handled=False)

    def factory():
        kwargs = {"hostname": "localhost"}
        if starttls:
            kwargs.update(tls_context=tls, require_starttls=True)
        if credentials is not None:
            kwargs.update(authenticator=authenticator, auth_required=True,
                          auth_require_tls=False)
        return RecordingSMTP(Handler(), **kwargs)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=0, ssl=tls if smtps else None))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


main()
