#!/usr/bin/env python3
"""What programs starting and stalling for one client cost another tenant's cheap request.

Starts the daemon (the plain build by default) with stand-ins first on its PATH: `ganesha.nfsd`
answers `-v` after SLOW seconds, `which` at once, and `docker` stalls its pull. A second tenant,
from another loopback address, reads a 5-byte stored file in a loop, first with nothing else
running, then while LOOPERS clients from 127.0.0.1 loop GET /api/v1/nfs/status (each one a
program started and waited for), then while as many hold sandbox creates whose pull stalls.
Prints the tenant's answers, p50, p99 and worst latency for each phase, and the ratio of each
loaded p99 to the idle one. A benchmark, not a test: CI does not run it; on a shared machine
read the ratios.

  python3 bench/program_load_bench.py [--binary build/korvax-quord] [--loopers 200]
                                       [--seconds 10] [--slow 3]
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TENANT_ADDRESS = "127.0.0.2"  # the other tenant's client address
LOAD_ADDRESS = "127.0.0.1"
TOOLS = ["sh", "sleep", "cat", "echo", "printf"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=b"", source=LOAD_ADDRESS, headers=None, timeout=120):
    """One request on its own connection; (status, body) or (0, b"") when it failed."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            for name, value in (headers or {}).items():
                head += f"{name}: {value}\r\n"
            head += f"Content-Length: {len(body)}\r\n\r\n"
            s.sendall(head.encode() + body)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
        return status, data.split(b"\r\n\r\n", 1)[-1]
    except (OSError, ValueError, IndexError):
        return 0, b""


def stand_ins(folder, slow):
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir)
    scripts = {
        "ganesha.nfsd": f"#!/bin/sh\nsleep {slow}\necho 'NFS-Ganesha Release = V4.3'\n",
        "which": "#!/bin/sh\necho /usr/bin/ganesha.nfsd\n",
        "docker": "#!/bin/sh\ncase $1 in\n--version) echo 'Docker version 28.0.0, build x' ;;\n"
                  "pull) sleep 600 ;;\n*) echo \"$2\" ;;\nesac\n",
    }
    for name, text in scripts.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    for tool in TOOLS:
        found = shutil.which(tool)
        if found:
            os.symlink(found, os.path.join(bin_dir, tool))
    return bin_dir


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))]


def tenant_reads(port, seconds):
    """The tenant's storage GET in a loop for `seconds`; its latencies in ms (failures too)."""
    latencies = []
    failures = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        status, body = request(port, "GET", "/api/v1/storage/default/kq-bench-small.txt",
                               source=TENANT_ADDRESS)
        latencies.append((time.monotonic() - began) * 1000)
        if status != 200 or body != b"hello":
            failures += 1
        time.sleep(0.01)
    return sorted(latencies), failures


def phase(port, name, seconds, loopers, load):
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            load(port)

    threads = [threading.Thread(target=loop, daemon=True) for _ in range(loopers)]
    for thread in threads:
        thread.start()
    if threads:
        time.sleep(1)  # the load is in place before the tenant is measured
    latencies, failures = tenant_reads(port, seconds)
    stop.set()
    print(f"{name:<34} {len(latencies):>7} {failures:>8} {percentile(latencies, 0.5):>9.1f} "
          f"{percentile(latencies, 0.99):>9.1f} {latencies[-1] if latencies else 0:>9.1f}",
          flush=True)
    return latencies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/korvax-quord")
    parser.add_argument("--loopers", type=int, default=200)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--slow", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not built: bash scripts/build.sh")

    folder = tempfile.mkdtemp(prefix="kq-program-load-")
    daemon = None
    try:
        bin_dir = stand_ins(folder, args.slow)
        for name in ("storage", "data", "vector"):
            os.makedirs(os.path.join(folder, name))
        config = os.path.join(folder, "config.json")
        with open(config, "w") as f:
            json.dump({"storage_path": os.path.join(folder, "storage"),
                       "vector_path": os.path.join(folder, "vector"),
                       "ganesha_config_path": os.path.join(folder, "ganesha.conf")}, f)
        port = free_port()
        env = dict(os.environ, PATH=bin_dir, HOME=folder)
        daemon = subprocess.Popen(
            [binary, "--config", config, "--bind", "127.0.0.1", "--port", str(port),
             "--data-dir", os.path.join(folder, "data"), "--sandbox-host-exec"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            if request(port, "GET", "/health", timeout=2)[0] == 200:
                break
            time.sleep(0.1)
        else:
            sys.exit("the daemon did not start")
        status, _ = request(port, "PUT", "/api/v1/storage/default/kq-bench-small.txt", b"hello",
                            source=TENANT_ADDRESS)
        if status not in (200, 201):
            sys.exit(f"storing the tenant's file answered {status}")

        print(f"{args.loopers} loopers, {args.seconds} s a phase, ganesha.nfsd -v takes "
              f"{args.slow} s; the other tenant's 5-byte GET:")
        print(f"{'phase':<34} {'answers':>7} {'failures':>8} {'p50 ms':>9} {'p99 ms':>9} "
              f"{'worst ms':>9}")
        idle = phase(port, "idle", args.seconds, 0, None)
        nfs = phase(port, "looping GET /api/v1/nfs/status", args.seconds, args.loopers,
                    lambda p: request(p, "GET", "/api/v1/nfs/status"))
        body = json.dumps({"name": "b", "image": "alpine"}).encode()
        creates = phase(port, "looping stalled sandbox creates", args.seconds, args.loopers,
                        lambda p: request(p, "POST", "/api/v1/sandboxes", body, timeout=5))
        idle_p99 = percentile(idle, 0.99)
        for name, loaded in (("nfs status", nfs), ("sandbox creates", creates)):
            print(f"p99 under {name} / idle p99: {percentile(loaded, 0.99) / idle_p99:.1f}")
    finally:
        if daemon is not None:
            daemon.terminate()
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
