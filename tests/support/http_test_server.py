#!/usr/bin/env python3
"""HTTP (or, with --cert and --key, HTTPS) server for the URL tests, on
127.0.0.1 at a free port, which it prints as the first line of its output.

It serves the files of --root, and misbehaves on these paths:
  /redirect/<n>   redirects to /redirect/<n+1>, for ever
  /to/<url>       redirects to <url>
  /stall          promises 1000 bytes, sends 10, then nothing
  /endless        sends a body that never ends
  /drip           sends 2048 bytes a second, for an hour
  /huge           declares a body of 1 TiB
"""
import argparse
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # the body ends when the connection does

    def log_message(self, *args):
        pass

    def head(self, status, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        path = self.path
        try:
            if path.startswith("/redirect/"):
                n = int(path.rsplit("/", 1)[1])
                self.head(302, [("Location", "/redirect/%d" % (n + 1)), ("Content-Length", "0")])
            elif path.startswith("/to/"):
                self.head(302, [("Location", path[4:]), ("Content-Length", "0")])
            elif path == "/stall":
                self.head(200, [("Content-Length", "1000")])
                self.wfile.write(b"select 1;\n")
                self.wfile.flush()
                time.sleep(3600)
            elif path == "/drip":
                self.head(200)
                for _ in range(3600):
                    self.wfile.write(b"-- " + b"d" * 2044 + b"\n")
                    self.wfile.flush()
                    time.sleep(1)
            elif path == "/endless":
                self.head(200)
                chunk = b"-- " + b"x" * 1020 + b"\n"
                while True:
                    self.wfile.write(chunk)
            elif path == "/huge":
                self.head(200, [("Content-Length", str(1 << 40))])
                self.wfile.write(b"select 1;\n")
            else:
                name = os.path.join(self.server.root, path.lstrip("/"))
                if not os.path.isfile(name):
                    self.head(404, [("Content-Length", "0")])
                    return
                with open(name, "rb") as f:
                    body = f.read()
                self.head(200, [("Content-Length", str(len(body)))])
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
