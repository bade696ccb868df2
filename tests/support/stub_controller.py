#!/usr/bin/env python3
"""Stand-in cluster controller for tests.

Listens on 127.0.0.1 (port 0 unless --port is given), prints the port it got on
the first line of standard output, records every request and answers from a
script that tests change while it runs. With --tls-cert and --tls-key it also
serves the same answers over HTTPS on a second free port, printed after the
first on the same line.

Control endpoints (never recorded):
  POST /__stub/script    {"path": P, "responses": [{"status": S, "body": TEXT,
                          "headers": [[NAME, VALUE], ...], "delay_ms": D,
                          "repeat": N, "announce_length": BOOL, "echo": BOOL}, ...]}
                         Requests for exactly P (query string included) take the
                         responses in turn; the last one then repeats. An empty
                         list removes the script of P. The body is sent N times
                         over (default 1); without announce_length (default
                         true) no Content-Length is sent and the body ends with
                         the connection. With echo (default false) the body quotes
                         the request: "{{target}}" becomes the request target as
                         received, "{{header:NAME}}" the value of header NAME,
                         "{{password}}" the password of its Basic credentials; each
                         may name a spelling ("{{target|u}}", see SPELLINGS).
  GET  /__stub/requests  every recorded request, in arrival order, as a JSON array of
                         {"method", "path", "headers", "header_lines", "body", "tls"}
                         (body as text; header_lines the [name, value] pairs in order).
  GET  /__stub/wait?path=P&count=N&timeout_ms=T
                         answers once N requests for P have arrived (200) or when T
                         ms have passed (504); the body is the requests for P.
Unscripted paths answer 200 with {}. With --log FILE every request is also
appended to FILE as one JSON line.
"""

import argparse
import base64
import json
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

CONTROL_PREFIX = "/__stub/"
DEFAULT_REPLY = {"status": 200, "body": "{}"}
DEFAULT_WAIT_MS = 10000


def basic_password(authorization):
    """The password of HTTP Basic credentials ("" when there are none)."""
    if not authorization.startswith("Basic "):
        return ""
    try:
        decoded = base64.b64decode(authorization[6:]).decode("utf-8", errors="replace")
    except ValueError:
        return ""
    return decoded.partition(":")[2]


def spelled(text, spelling):
    """`text` as a server may quote it (SPELLINGS); as it is without a spelling."""
    if not spelling:
        return text
    return SPELLINGS[spelling](text)


def _escape_every(text, digits):
    out = ""
    for c in text:
        point = ord(c)
        if point > 0xFFFF:
            point -= 0x10000
            units = (0xD800 + (point >> 10), 0xDC00 + (point & 0x3FF))
        else:
            units = (point,)
        out += "".join("\\u" + format(unit, digits) for unit in units)
    return out


def _percent_every(text, digits):
    return "".join("%" + format(byte, digits) for byte in text.encode("utf-8"))


def _mixed(text):
    out = ""
    for i, c in enumerate(text):
        if i % 3 == 0:
            out += c
        elif i % 3 == 1:
            out += _escape_every(c, "04X")
        else:
            out += _percent_every(c, "02x")
    return out


# Spellings of an echoed text ("{{target|json_safe}}"), each inside a JSON string: "json_safe"
# as encoders that escape + & < > ' by default write it, "u"/"U" every character escaped,
# "pct"/"pct_lower" every byte percent-encoded, "mixed" all three in turn.
SPELLINGS = {
    "json_safe": lambda text: json.dumps(text)[1:-1].translate(
        {ord(c): "\\u%04x" % ord(c) for c in "+&<>'"}),
    "u": lambda text: _escape_every(text, "04x"),
    "U": lambda text: _escape_every(text, "04X"),
    "pct": lambda text: _percent_every(text, "02X"),
    "pct_lower": lambda text: _percent_every(text, "02x"),
    "mixed": _mixed,
}


class State:
    def __init__(self, log_path):
        # Guards requests and scripts; waiters sleep on it.
        self.changed = threading.Condition()
        self.requests = []
        self.scripts = {}  # path -> list of replies still to give (last one repeats)
        self.log_path = log_path

    def record(self, entry):
        with self.changed:
            self.requests.append(entry)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as log:
                    log.write(json.dumps(entry) + "\n")
            self.changed.notify_all()

    def next_reply(self, path):
        with self.changed:
            replies = self.scripts.get(path)
            if not replies:
                return DEFAULT_REPLY
            if len(replies) > 1:
                return replies.pop(0)
            return replies[0]

    def set_script(self, path, replies):
        with self.changed:
            if replies:
                self.scripts[path] = list(replies)
            else:
                self.scripts.pop(path, None)

    def requests_for(self, path):
        return [r for r in self.requests if path is None or r["path"] == path]

    def wait_for(self, path, count, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000.0
        with self.changed:
            while len(self.requests_for(path)) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False, self.requests_for(path)
                self.changed.wait(remaining)
            return True, self.requests_for(path)


class Handler(BaseHTTPRequestHandler):
    server_version = "StubController/1"

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _answer(self, status, body, headers=(), delay_ms=0, repeat=1, announce_length=True):
        if delay_ms > 0:
            time.sleep(delay_ms / 1000.0)
        data = body.encode("utf-8")
        self.send_response(status)
        names = [name.lower() for name, _ in headers]
        if "content-type" not in names:
            self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        if announce_length:
            self.send_header("Content-Length", str(len(data) * repeat))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for _ in range(repeat):
                self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client stopped reading

    def _control(self, body):
        state = self.server.state
        target = urlsplit(self.path)
        name = target.path[len(CONTROL_PREFIX):]
        if name == "script" and self.command == "POST":
            try:
                order = json.loads(body)
                replies = [{"status": int(r.get("status", 200)), "body": str(r.get("body", "")),
                            "headers": [(str(n), str(v)) for n, v in r.get("headers", [])],
                            "delay_ms": int(r.get("delay_ms", 0)),
                            "repeat": int(r.get("repeat", 1)),
                            "announce_length": bool(r.get("announce_length", True)),
                            "echo": bool(r.get("echo", False))}
                           for r in order.get("responses", [])]
                state.set_script(str(order["path"]), replies)
            except (ValueError, KeyError, TypeError, AttributeError) as error:
                self._answer(400, json.dumps({"error": str(error)}))
                return
            self._answer(200, "{}")
        elif name == "requests":
            with state.changed:
                recorded = json.dumps(state.requests_for(None))
            self._answer(200, recorded)
        elif name == "wait":
            query = parse_qs(target.query)
            path = query.get("path", [None])[0]
            count = int(query.get("count", ["1"])[0])
            timeout_ms = int(query.get("timeout_ms", [str(DEFAULT_WAIT_MS)])[0])
            done, found = state.wait_for(path, count, timeout_ms)
            self._answer(200 if done else 504, json.dumps(found))
        else:
            self._answer(404, json.dumps({"error": "unknown control request"}))

    def _target(self):
        # The request target as sent: http.server folds a leading "//" in
        # self.path, and tests must see the path exactly.
        parts = self.requestline.split(" ")
        return parts[1] if len(parts) >= 2 else self.path

    def _echoed(self, text, target):
        """The body with the request quoted where it asks for it."""
        def header(match):
            return spelled(self.headers.get(match.group(1), ""), match.group(2))

        def password(match):
            return spelled(basic_password(self.headers.get("Authorization", "")),
                           match.group(1))
        text = re.sub(r"\{\{header:([^}|]*)(?:\|([A-Za-z_]+))?\}\}", header, text)
        text = re.sub(r"\{\{password(?:\|([A-Za-z_]+))?\}\}", password, text)
        return re.sub(r"\{\{target(?:\|([A-Za-z_]+))?\}\}",
                      lambda match: spelled(target, match.group(1)), text)

    def _handle(self):
        body = self._read_body()
        if self.path.startswith(CONTROL_PREFIX):
            self._control(body)
            return
        target = self._target()
        self.server.state.record({
            "method": self.command,
            "path": target,
            "headers": {k: v for k, v in self.headers.items()},
            "header_lines": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "tls": getattr(self.server, "tls", False),
        })
        reply = self.server.state.next_reply(target)
        text = reply["body"]
        if reply.get("echo"):
            text = self._echoed(text, target)
        self._answer(reply["status"], text, reply.get("headers", ()),
                     reply.get("delay_ms", 0), reply.get("repeat", 1),
                     reply.get("announce_length", True))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", default="")
    parser.add_argument("--tls-cert", default="")
    parser.add_argument("--tls-key", default="")
    args = parser.parse_args()

    state = State(args.log)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = state
    server.tls = False
    ports = [str(server.server_address[1])]
    if args.tls_cert:
        secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        secure.daemon_threads = True
        secure.state = state
        secure.tls = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        threading.Thread(target=secure.serve_forever, daemon=True).start()
        ports.append(str(secure.server_address[1]))
    print(" ".join(ports), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
