#!/usr/bin/env python3
"""A real SMTP server (aiosmtpd) for the mail tests, on 127.0.0.1 only.

    smtp_fixture.py OUTDIR [USER:PASSWORD] [--starttls CERT KEY | --smtps CERT KEY] [--no-auth]

Each accepted message is parsed with Python's email package and written to
OUTDIR/<n>.msg as lines of tab-separated hex-encoded fields:
    envelope-from  <addr>
    envelope-to    <addr>            (one line per accepted receiver)
    header         <name> <raw value> <decoded value>
    part           <content type> <transfer encoding> <name parameter> <decoded payload>
Receivers containing "refused" are refused with 550. With USER:PASSWORD,
logins are checked against it, and every login attempt appends a line to
OUTDIR.auth: "tls" or "clear", as it came. --starttls offers STARTTLS and
AUTH only after it; --smtps speaks TLS from the start; --no-auth offers no
AUTH at all. Prints "PORT <n>" once it listens and stops by itself after
five minutes.
"""
import asyncio
import email
import email.header
import email.policy
import email.utils
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

ARGS = sys.argv[1:]
OUTDIR = ARGS.pop(0)
CREDENTIALS = ARGS.pop(0).encode() if ARGS and not ARGS[0].startswith("--") else None
TLS_MODE = None
TLS_FILES = None
NO_AUTH = False
while ARGS:
    flag = ARGS.pop(0)
    if flag in ("--starttls", "--smtps"):
        TLS_MODE, TLS_FILES = flag, (ARGS.pop(0), ARGS.pop(0))
    elif flag == "--no-auth":
        NO_AUTH = True
    else:
        sys.exit("unknown option " + flag)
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
            name = part.get_param("name")
            name = email.utils.collapse_rfc2231_value(name) if name else ""
            lines.append(hexed("part", part.get_content_type(),
                               part.get("Content-Transfer-Encoding", ""), name, payload))
        self.count += 1
        name = os.path.join(OUTDIR, "%d.msg" % self.count)
        with open(name + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(name + ".tmp", name)
        return "250 Message accepted"


    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if NO_AUTH:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses


def authenticator(server, session, envelope, mechanism, auth_data):
    with open(OUTDIR + ".auth", "a") as f:
        tls = server.transport.get_extra_info("ssl_object") is not None
        f.write(("tls" if tls else "clear") + "\n")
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
    context = None
    if TLS_MODE:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*TLS_FILES)
    if TLS_MODE == "--starttls":
        kwargs.update(tls_context=context, auth_require_tls=True)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, **kwargs), "127.0.0.1", 0,
                           ssl=context if TLS_MODE == "--smtps" else None))
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    loop.call_later(LIFETIME, loop.stop)
    loop.run_forever()


main()
