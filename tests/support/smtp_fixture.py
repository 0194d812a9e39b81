#!/usr/bin/env python3
"""A real SMTP server (aiosmtpd) for the mail tests, on 127.0.0.1 only.

    smtp_fixture.py OUTDIR [USER:PASSWORD]

Each accepted message is parsed with Python's email package and written to
OUTDIR/<n>.msg as lines of tab-separated hex-encoded fields:
    envelope-from  <addr>
    envelope-to    <addr>            (one line per accepted receiver)
    header         <name> <raw value> <decoded value>
    part           <content type> <transfer encoding> <name parameter> <decoded payload>
Receivers containing "refused" are refused with 550. With USER:PASSWORD,
logins are checked against it. Prints "PORT <n>" once it listens and stops
by itself after five minutes.
"""
import asyncio
import email
import email.header
import email.policy
import os
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

OUTDIR = sys.argv[1]
CREDENTIALS = sys.argv[2].encode() if len(sys.argv) > 2 else None
LIFETIME = 300


def hexed(*fields):
    return "\t".join((f if isinstance(f, bytes) else str(f).encode()).hex() for f in fields)


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if "refused" in address:
            return "550 5.1.1 receiver refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.compat32)
        lines = [hexed("envelope-from", envelope.mail_from)]
        lines += [hexed("envelope-to", r) for r in envelope.rcpt_tos]
        for name, value in msg.items():
            decoded = str(email.header.make_header(email.header.decode_header(value)))
            lines.append(hexed("header", name, value, decoded))
        parts = msg.walk() if msg.is_multipart() else [msg]
        for part in parts:
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            lines.append(hexed("part", part.get_content_type(),
                               part.get("Content-Transfer-Encoding", ""),
                               part.get_param("name") or "", payload))
        self.count += 1
        name = os.path.join(OUTDIR, "%d.msg" % self.count)
        with open(name + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(name + ".tmp", name)
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and \
        auth_data.login + b":" + auth_data.password == CREDENTIALS
    return AuthResult(success=ok, handled=False)  # failures answered with 535


def main():
    warnings.simplefilter("ignore", DeprecationWarning)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Handler()
    kwargs = dict(hostname="localhost", auth_require_tls=False, auth_required=False)
    if CREDENTIALS:
        kwargs["authenticator"] = authenticator
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, **kwargs), "127.0.0.1", 0))
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    loop.call_later(LIFETIME, loop.stop)
    loop.run_forever()


main()
