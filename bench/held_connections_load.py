#!/usr/bin/env python3
"""Loads that hold a server's connections, for bench/health_bench.sh --loads: run until killed.

  held_connections_load.py nonreaders PORT PATH COUNT   GETs of PATH that never read the answer
  held_connections_load.py slowputs PORT PATH COUNT     PUTs that declare 1,000 body bytes, send
                                                        3 and go silent (each one the server
                                                        closes is opened anew)
  held_connections_load.py queries PORT SOURCE COUNT    data queries on SOURCE that never end
                                                        on their own (held open, never read)
  held_connections_load.py keychurn PORT TENANT LOOPS   LOOPS tenant-update loops (each saves the
                                                        tenant table and key file) beside LOOPS
                                                        loops of "Expect: 100-continue" PUTs
                                                        with TENANT's key "TENANT.secret"
Prints "ready" once the load is in place.
"""
import json
import resource
import selectors
import socket
import sys
import threading
import time


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def hold(port, request, count, reopen):
    """Opens `count` connections that send `request` and read nothing; with `reopen`, each one
    the server closes is replaced."""
    selector = selectors.DefaultSelector()
    for _ in range(count):
        s = connect(port)
        s.sendall(request)
        if reopen:
            selector.register(s, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        if not reopen:
            time.sleep(3600)
            continue
        for key, _ in selector.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                continue  # the refusal; the close follows
            selector.unregister(s)
            s.close()
            s = connect(port)
            s.sendall(request)
            selector.register(s, selectors.EVENT_READ)


def exchange(port, request, body=None):
    s = connect(port)
    try:
        s.sendall(request)
        if body is not None:
            s.settimeout(10)
            first = s.recv(4096)
            if first.startswith(b"HTTP/1.1 100"):
                s.sendall(body)
        while s.recv(65536):
            pass
    except OSError:
        pass
    finally:
        s.close()


def key_churn(port, tenant, loops):
    body = json.dumps({"id": tenant, "name": tenant, "api_keys": [tenant + ".secret"]}).encode()
    exchange(port, b"POST /api/v1/tenants HTTP/1.1\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def updates(n):
        i = 0
        while True:
            i += 1
            doc = json.dumps({"name": "%s-%d-%d" % (tenant, n, i),
                              "api_keys": [tenant + ".secret"]}).encode()
            exchange(port, b"PUT /api/v1/tenants/%s HTTP/1.1\r\nContent-Type: application/json"
                     b"\r\nContent-Length: %d\r\n\r\n" % (tenant.encode(), len(doc)) + doc)

    def uploads(n):
        payload = b"x" * 1024
        while True:
            exchange(port, b"PUT /api/v1/storage/%s/f%d.bin HTTP/1.1\r\nX-API-Key: %s.secret\r\n"
                     b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                     % (tenant.encode(), n, tenant.encode(), len(payload)), payload)

    for n in range(loops):
        threading.Thread(target=updates, args=(n,), daemon=True).start()
        threading.Thread(target=uploads, args=(n,), daemon=True).start()
    print("ready", flush=True)
    while True:
        time.sleep(3600)


def main():
    raise_descriptor_limit()
    mode, port = sys.argv[1], int(sys.argv[2])
    what, count = sys.argv[3], int(sys.argv[4])
    if mode == "nonreaders":
        hold(port, b"GET %s HTTP/1.1\r\n\r\n" % what.encode(), count, reopen=False)
    elif mode == "slowputs":
        hold(port, b"PUT %s HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc" % what.encode(), count,
             reopen=True)
    elif mode == "queries":
        body = json.dumps({"source_id": what, "timeout_ms": 600000,
                           "sql": "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                  "FROM c) SELECT count(*) FROM c"}).encode()
        hold(port, b"POST /api/v1/data/query HTTP/1.1\r\nContent-Type: application/json\r\n"
             b"Content-Length: %d\r\n\r\n" % len(body) + body, count, reopen=False)
    elif mode == "keychurn":
        key_churn(port, what, count)
    else:
        sys.exit("unknown load " + mode)


if __name__ == "__main__":
    main()
