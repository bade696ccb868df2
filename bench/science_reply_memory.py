#!/usr/bin/env python3
"""The time and resident memory of a science query whose provider answers a large reply.

  science_reply_memory.py BINARY [MB ...]

Starts a stand-in provider on 127.0.0.1 that answers every request 200 with a JSON document of
MB megabytes ({"data":"xxx..."}, its length declared), and BINARY (its default configuration: a
1 GiB request memory budget) with every built-in science provider pointed at it. For each MB,
sends ROUNDS keyless queries one after the other and prints the answer's status, the median and
best seconds from sending to the last byte, and the daemon's resident memory before, at its
peak over the rounds (VmHWM, reset first) and 1 s after. Default: 20. A benchmark, not a test:
CI does not run it.
"""

import http.server
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

from sqlite_statement_memory import launch, reset_peak, status_kib

ROUNDS = 5


def provider(reply):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply[0])))
            self.end_headers()
            self.wfile.write(reply[0])

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def query(port):
    body = json.dumps({"provider": "uniprot", "endpoint": "/large", "params": {},
                       "use_cache": False, "timeout_ms": 0}).encode()
    connection = socket.create_connection(("127.0.0.1", port))
    started = time.time()
    connection.sendall(b"POST /api/v1/science/query HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Type: application/json\r\nConnection: close\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)
    head = b""
    while True:
        piece = connection.recv(1 << 20)
        if not piece:
            break
        if len(head) < 400:
            head += piece[:400 - len(head)]
    connection.close()
    return (int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0), time.time() - started


def main():
    binary = sys.argv[1]
    sizes = [int(mb) for mb in sys.argv[2:]] or [20]
    work = tempfile.mkdtemp(prefix="kq-science-reply-")
    reply = [b""]
    server = provider(reply)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    daemon = launch(binary, work, port, [], {
        "KORVAX_SCIENCE_ORIGIN": "http://127.0.0.1:%d" % server.server_address[1]})
    try:
        print("%s, %d CPUs, load %s" % (binary, os.cpu_count(),
                                        open("/proc/loadavg").read().split()[0]))
        for mb in sizes:
            text = b'{"data":"' + b"x" * (mb * 1000 * 1000 - 11) + b'"}'
            reply[0] = text
            reset_peak(daemon.pid)
            before = status_kib(daemon.pid, "VmRSS")
            statuses = set()
            times = []
            for _ in range(ROUNDS):
                status, took = query(port)
                statuses.add(status)
                times.append(took)
            peak = status_kib(daemon.pid, "VmHWM")
            time.sleep(1)
            after = status_kib(daemon.pid, "VmRSS")
            print("%3d MB reply: status %s, median %.3f s, best %.3f s; VmRSS %d MiB before, "
                  "peak %d MiB (%.1f x the reply above idle), %d MiB 1 s after" %
                  (mb, sorted(statuses), statistics.median(times), min(times), before // 1024,
                   peak // 1024, (peak - before) / 1024 / (len(text) / 1048576), after // 1024),
                  flush=True)
    finally:
        daemon.kill()
        daemon.wait()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
