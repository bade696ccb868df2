#!/usr/bin/env python3
"""The daemon's resident memory and SQLite's temporary files while one SQLite statement runs.

  sqlite_statement_memory.py BINARY [CASE ...]

Starts BINARY (its default configuration: a 1 GiB request memory budget) with one SQLite source
on an empty file, sends each CASE as a keyless query and prints its answer's status, the daemon's
resident memory before, at its peak while the statement ran (VmHWM, reset before each case) and
after, and the largest temporary file SQLite held open meanwhile (a deleted file of the daemon's,
sampled every 20 ms). CASEs: "columnsN" (N columns of printf('%.*c', 60000000, 'a')) and "sort"
(two billion rows of 200 bytes sorted, with timeout_ms 20000); default columns5 columns20
columns80 sort. A benchmark, not a test: CI does not run it.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SAMPLE_SECONDS = 0.02
COLUMN_BYTES = 60000000
SORT = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 2000000000) "
        "SELECT x, printf('%.*c', 200, 'y') p FROM c ORDER BY x DESC")


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def temp_bytes(pid):
    """The size of the largest deleted file the process holds open."""
    largest = 0
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return 0
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
            if target.endswith("(deleted)") and "etilqs" in target:
                largest = max(largest, os.stat(os.path.join(fd_dir, name)).st_size)
        except OSError:
            pass
    return largest


def query(port, sql, timeout_ms):
    body = json.dumps({"source_id": "s", "sql": sql, "timeout_ms": timeout_ms}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/api/v1/data/query" % port, data=body,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=600) as answer:
            return answer.status, len(answer.read())
    except urllib.error.HTTPError as e:
        return e.code, e.read()[:160].decode(errors="replace")
    except OSError as e:
        return 0, str(e)


def run_case(port, pid, case):
    if case.startswith("columns"):
        n = int(case[len("columns"):])
        sql = "SELECT " + ", ".join("printf('%%.*c', %d, 'a') c%d" % (COLUMN_BYTES, i)
                                    for i in range(n))
        timeout_ms = 0
    else:
        sql, timeout_ms = SORT, 20000
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    before = status_kib(pid, "VmRSS")
    largest = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            largest[0] = max(largest[0], temp_bytes(pid))
            time.sleep(SAMPLE_SECONDS)

    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.time()
    status, detail = query(port, sql, timeout_ms)
    took = time.time() - started
    done.set()
    watcher.join()
    peak = status_kib(pid, "VmHWM")
    time.sleep(1)
    after = status_kib(pid, "VmRSS")
    print("%-10s status %d in %.1f s; VmRSS %d MiB before, peak %d MiB, %d MiB 1 s after; "
          "largest temporary file %d MiB  (%s)" %
          (case, status, took, before // 1024, peak // 1024, after // 1024,
           largest[0] // (1024 * 1024), detail if status != 200 else "%d bytes" % detail),
          flush=True)


def main():
    binary = sys.argv[1]
    cases = sys.argv[2:] or ["columns5", "columns20", "columns80", "sort"]
    work = tempfile.mkdtemp(prefix="kq-sqlite-memory-")
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        source = {"id": "s", "type": "sqlite", "path": work + "/s.db", "access_mode": "rw"}
        env = dict(os.environ, HOME=work)
        out = open(work + "/daemon.out", "w")
        daemon = subprocess.Popen([binary, "-b", "127.0.0.1", "-p", str(port), "--no-storage",
                                   "--data-dir", work, "--add-source", json.dumps(source)],
                                  stdout=out, stderr=subprocess.STDOUT, env=env)
        for _ in range(400):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        print("%s, %d CPUs, load %s" % (binary, os.cpu_count(),
                                        open("/proc/loadavg").read().split()[0]))
        try:
            for case in cases:
                if daemon.poll() is not None:
                    print("%-10s daemon ended (%s)" % (case, daemon.returncode))
                    break
                run_case(port, daemon.pid, case)
        finally:
            daemon.terminate()
            daemon.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
