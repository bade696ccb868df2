#!/usr/bin/env python3
"""The storms of bench/resident_memory.sh, and the daemon's resident memory during and after them.

  resident_memory.py gguf WORK TENSORS        writes WORK's GGUF file of TENSORS tensors (100-byte
                                              names) and names it in the registry of model m8x
  resident_memory.py tensors PORT PID ROUNDS CLIENTS ADDRESSES
                                              ROUNDS rounds of CLIENTS concurrent GETs of m8x's
                                              tensor table from ADDRESSES source addresses
  resident_memory.py bodies PORT PID SECONDS ADDRESSES [ROUTES]
                                              large bodies on the JSON routes (ROUTES: "all" or
                                              "outputs") from ADDRESSES source addresses

Each storm prints, per round, the answers by status, the peak resident memory (VmRSS sampled
every 20 ms) and the idle resident memory 1 s, 5 s and 10 s after the round ended, in MiB.
"""

import sys
import threading
import time
from collections import Counter

import request_memory

MIB = 1024 * 1024
NAME_BYTES = 100
SAMPLE_SECONDS = 0.02
IDLE_MARKS = (1, 5, 10)  # seconds after a storm at which the idle figure is read


def rss_mib(pid):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS for %s" % pid)


def source(n):
    """The nth client address of the loopback range (127.0.0.2 upwards)."""
    return "127.0.%d.%d" % ((n + 2) // 250, (n + 2) % 250 or 1)


def exchange(port, method, path, body=b"", address="127.0.0.1"):
    """One exchange (Connection: close): the status, 0 when the connection failed."""
    try:
        return request_memory.request(port, method, path, body, address)[0]
    except OSError:
        return 0


class Sampler:
    """The peak VmRSS of `pid` while it runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.running = pid, 0.0, True
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(SAMPLE_SECONDS)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def report(label, pid, statuses, sampler):
    peak = sampler.stop()
    ended = time.monotonic()
    idle = []
    for mark in IDLE_MARKS:
        time.sleep(max(0.0, ended + mark - time.monotonic()))
        idle.append("%7.0f" % rss_mib(pid))
    answers = " ".join("%dx%d" % (n, s) for s, n in sorted(statuses.items()))
    print("%-10s peak %7.0f  idle 1/5/10 s %s   %s" % (label, peak, " ".join(idle), answers),
          flush=True)


def gguf(work, tensors):
    request_memory.write_gguf(work, "m8x",
                              ((b"t%07d" % i).ljust(NAME_BYTES, b"x") for i in range(tensors)))


def tensors(port, pid, rounds, clients, addresses):
    print("%-10s idle before: %.0f MiB" % ("tensors", rss_mib(pid)), flush=True)
    for r in range(rounds):
        statuses = Counter()
        lock = threading.Lock()

        def one(n):
            status = exchange(port, "GET", "/api/v1/models/m8x/tensors",
                              address=source(n % addresses))
            with lock:
                statuses[status] += 1

        sampler = Sampler(pid)
        threads = [threading.Thread(target=one, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report("round %d" % (r + 1), pid, statuses, sampler)


SMALL_ROUTES = [("POST", "/api/v1/agents"), ("POST", "/api/v1/workspaces"),
                ("POST", "/api/v1/skills"), ("POST", "/api/v1/automations"),
                ("PUT", "/api/v1/tenants/default")]


def bodies(port, pid, seconds, addresses, routes):
    print("%-10s idle before: %.0f MiB" % ("bodies", rss_mib(pid)), flush=True)
    # Digits parse to far more than their text: the work passes a share or the budget.
    large = ("[" + ",".join(["7"] * (30 * MIB // 2)) + "]").encode()
    small = ('{"id":"a","x":[' + ",".join(["0"] * int(1.9 * MIB)) + "]}").encode()
    statuses = Counter()
    lock = threading.Lock()
    stop = time.monotonic() + seconds

    def client(n):
        k = 0
        while time.monotonic() < stop:
            k += 1
            if routes == "outputs" or k % 2 == 0:
                status = exchange(port, "PUT", "/api/v1/outputs/s%d_%d" % (n, k % 4),
                                  large[: (k * 7919 % 29 + 1) * MIB] + b"]" if k % 3 else large,
                                  source(n % addresses))
            else:
                method, path = SMALL_ROUTES[k % len(SMALL_ROUTES)]
                status = exchange(port, method, path, small, source(n % addresses))
            with lock:
                statuses[status] += 1

    sampler = Sampler(pid)
    threads = [threading.Thread(target=client, args=(n,)) for n in range(addresses * 4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    report("bodies", pid, statuses, sampler)


def main():
    what = sys.argv[1]
    if what == "gguf":
        gguf(sys.argv[2], int(sys.argv[3]))
    elif what == "tensors":
        tensors(sys.argv[2], sys.argv[3], *map(int, sys.argv[4:7]))
    elif what == "bodies":
        bodies(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
               sys.argv[6] if len(sys.argv) > 6 else "all")


if __name__ == "__main__":
    main()
