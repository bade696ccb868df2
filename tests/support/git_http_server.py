#!/usr/bin/env python3
"""Stand-in git forge for tests: `git http-backend` behind HTTP Basic authentication on 127.0.0.1.

Usage: git_http_server.py ROOT USER TOKEN_FILE LOG_FILE
Serves the bare repositories under ROOT. Every request must carry Basic credentials USER and the
token read from TOKEN_FILE (kept out of the command line); others get 401. Each request appends
one line to LOG_FILE: "AUTH" or "DENY", the method and the path with its query, so a test can
prove the credentials were used and never travelled in an address. Prints "PORT <n>" when ready.
"""
import base64
import os
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, USER, TOKEN_FILE, LOG_FILE = sys.argv[1:5]
with open(TOKEN_FILE, encoding="utf-8") as handle:
    TOKEN = handle.read().strip()
EXPECTED = "Basic " + base64.b64encode(f"{USER}:{TOKEN}".encode()).decode()
BACKEND = "/usr/lib/git-core/git-http-backend"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, verdict):
        with open(LOG_FILE, "a", encoding="utf-8") as log:
            log.write(f"{verdict} {self.command} {self.path}\n")

    def handle_any(self):
        if self.headers.get("Authorization") != EXPECTED:
            self.record("DENY")
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.record("AUTH")
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = dict(os.environ)
        env.update({
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "REQUEST_METHOD": self.command,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": USER,
            "REMOTE_ADDR": "127.0.0.1",
            "GATEWAY_INTERFACE": "CGI/1.1",
        })
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        done = subprocess.run([BACKEND], input=body, env=env, capture_output=True, check=False)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = handle_any
    do_POST = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(f"PORT {server.server_address[1]}", flush=True)
server.serve_forever()
