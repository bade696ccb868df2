#!/usr/bin/env python3
"""The daemon's resident memory while one address holds many connections that each declare a
large body and send it slowly, and after they close (bench/connection_memory.sh runs it).

  connection_memory.py PORT PID COUNT KIND

KIND "outputs": POST /api/v1/outputs/tN declaring 67,108,000 bytes; "uploads": PUT
/api/v1/storage/default/upN.bin declaring 1,000,000,000. Each connection sends about 256 KB at
once and then 4.2 KB every 3 s. Prints VmRSS (MiB) idle, at the peak while the connections hold,
the statuses of a small POST from the same address (127.0.0.1) and from another (127.0.0.2),
and VmRSS 1, 5, 10 and 30 s after every connection closed, with no request meanwhile.
"""
import resource
import socket
import sys
import time

FIRST_PIECE = 256 * 1024
TRICKLE_PIECE = 4200
TRICKLE_EVERY = 3.0
HOLD_SECONDS = 20


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return -1


def small_post(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(30)
    try:
        s.connect(("127.0.0.1", port))
        body = b'{"x":1}'
        s.sendall(b"POST /api/v1/outputs/small HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        reply = s.recv(4096)
        return reply.split(b"\r\n")[0].decode(errors="replace")
    except OSError as error:
        return f"failed: {error}"
    finally:
        s.close()


def head(kind, n):
    if kind == "outputs":
        return (b"POST /api/v1/outputs/t%d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                b"Content-Type: application/json\r\nContent-Length: 67108000\r\n\r\n" % n)
    return (b"PUT /api/v1/storage/default/up%d.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Content-Length: 1000000000\r\n\r\n" % n)


def main():
    port, pid, count, kind = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    idle = resident_mib(pid)
    first = (b'{"x":"' if kind == "outputs" else b"") + b"a" * FIRST_PIECE
    connections = []
    for n in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(head(kind, n) + first)
        except OSError:
            pass
        connections.append(s)
    peak = resident_mib(pid)
    started = time.monotonic()
    next_round = started + TRICKLE_EVERY
    same = other = ""
    while time.monotonic() - started < HOLD_SECONDS:
        time.sleep(max(0.0, min(next_round - time.monotonic(), 0.5)))
        peak = max(peak, resident_mib(pid))
        if time.monotonic() >= next_round:
            next_round += TRICKLE_EVERY
            for s in connections:
                try:
                    s.send(b"a" * TRICKLE_PIECE)
                except OSError:
                    pass
        if not same and time.monotonic() - started >= HOLD_SECONDS / 2:
            same = small_post(port, "127.0.0.1")
            other = small_post(port, "127.0.0.2")
    peak = max(peak, resident_mib(pid))
    for s in connections:
        s.close()
    closed = time.monotonic()
    after = []
    for at in (1, 5, 10, 30):
        time.sleep(max(0.0, closed + at - time.monotonic()))
        after.append(f"{resident_mib(pid):.0f}")
    print(f"{kind}: {count} connections, resident MiB idle {idle:.0f}, peak {peak:.0f}; "
          f"small POST same address: {same}; other address: {other}; "
          f"after close (1/5/10/30 s) {'/'.join(after)}", flush=True)


if __name__ == "__main__":
    main()
