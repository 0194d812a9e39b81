#!/usr/bin/env python3
"""A small HTTP server for the update check tests, on 127.0.0.1 only.

    http_fixture.py DIRECTORY

Serves the files of DIRECTORY; /status/<code> answers with that status,
/endless sends a body that never ends, /slow one byte a second. Prints
"PORT <n>" once it listens and stops by itself after five minutes.
"""
import http.server
import os
import sys
import threading
import time

ROOT = sys.argv[1]
LIFETIME = 300


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/status/"):
            self.send_error(int(self.path.split("/")[2]))
            return
        if self.path in ("/endless", "/slow"):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            chunk = b"[x]\n" * 4096 if self.path == "/endless" else b"#"
            stop = time.time() + 60
            try:
                while time.time() < stop:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    if self.path == "/slow":
                        time.sleep(1)
            except OSError:
                pass
            return
        name = os.path.join(ROOT, os.path.basename(self.path))
        if not os.path.isfile(name):
            self.send_error(404)
            return
        with open(name, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Timer(LIFETIME, server.shutdown).start()
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
