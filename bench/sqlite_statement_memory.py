#!/usr/bin/env python3
"""The daemon's resident memory and SQLite's temporary files while one SQLite statement runs.

  sqlite_statement_memory.py BINARY [CASE ...]

Starts BINARY (its default configuration: a 1 GiB request memory budget) with one SQLite source
on an empty file, a daemon of its own for each CASE, sends the CASE as a keyless query and prints
its answer's status and seconds, the daemon's resident memory before, at its peak while the
statement ran (VmHWM, reset before each case) and 1 s after, and the largest temporary file
SQLite held open meanwhile (a deleted file of the daemon's, sampled every 20 ms). A client waits
at most 120 s for its answer, then hangs up and says so. CASEs:
  columnsN     N columns of printf('%.*c', 60000000, 'a')
  columnsN:T   the same with timeout_ms T
  hangupN      N such columns, the client hanging up 2 s after sending: the daemon's CPU
               seconds in the 20 s after the hang-up and its resident memory 5 s and 20 s after
  sort         two billion rows of 200 bytes sorted, with timeout_ms 20000
Default: columns5 columns20 columns80 sort. A benchmark, not a test: CI does not run it.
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
ANSWER_WAIT_SECONDS = 120
HANGUP_AFTER_SECONDS = 2   # the hanging-up client's wait after sending
HANGUP_SHORT_SECONDS = 5   # resident memory read this long after the hang-up
HANGUP_WATCH_SECONDS = 20  # and CPU time counted for this long, when it is read again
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


def columns_sql(n):
    return "SELECT " + ", ".join("printf('%%.*c', %d, 'a') c%d" % (COLUMN_BYTES, i)
                                 for i in range(n))


def send_query(port, sql, timeout_ms):
    """A connection on which the query has been sent, its answer not yet read."""
    body = json.dumps({"source_id": "s", "sql": sql, "timeout_ms": timeout_ms}).encode()
    connection = socket.create_connection(("127.0.0.1", port))
    connection.sendall(b"POST /api/v1/data/query HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Content-Type: application/json\r\nConnection: close\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return connection


def read_answer(connection, started):
    """(status, detail) of the answer, reading it to its end by ANSWER_WAIT_SECONDS after
    `started`; status 0 and the reason when it did not come whole by then."""
    head = b""
    size = 0
    try:
        while True:
            left = started + ANSWER_WAIT_SECONDS - time.time()
            if left <= 0:
                return 0, "no answer within %d s" % ANSWER_WAIT_SECONDS
            connection.settimeout(left)
            piece = connection.recv(1 << 20)
            if not piece:
                break
            if len(head) < 400:
                head += piece[:400 - len(head)]
            size += len(piece)
    except socket.timeout:
        return 0, "no answer within %d s" % ANSWER_WAIT_SECONDS
    except OSError as e:
        return 0, str(e)
    finally:
        connection.close()
    if not head.startswith(b"HTTP/1.1 "):
        return 0, "no answer (%d bytes)" % size
    status = int(head[9:12])
    body = head.split(b"\r\n\r\n", 1)[-1]
    return status, ("%d bytes" % size if status == 200 else body[:160].decode(errors="replace"))


def cpu_seconds(pid):
    """User and system time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def reset_peak(pid):
    # "5" resets VmHWM to the present size: the peak is the case's.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def run_hangup(port, pid, case):
    n = int(case[len("hangup"):])
    reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    connection = send_query(port, columns_sql(n), 0)
    time.sleep(HANGUP_AFTER_SECONDS)
    try:
        head = connection.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        head = b""
    connection.close()
    # An answer that came first leaves nothing running for the hang-up to end.
    answered = ("answered %s before it, " % head[9:12].decode(errors="replace")
                if head.startswith(b"HTTP/1.1 ") else "")
    hung_up = time.time()
    cpu_at_hangup = cpu_seconds(pid)
    time.sleep(HANGUP_SHORT_SECONDS)
    short = status_kib(pid, "VmRSS")
    time.sleep(hung_up + HANGUP_WATCH_SECONDS - time.time())
    cpu = cpu_seconds(pid) - cpu_at_hangup
    after = status_kib(pid, "VmRSS")
    print("%-10s hung up %d s after sending: %s%.1f CPU s in the %d s after; VmRSS %d MiB "
          "before, peak %d MiB, %d MiB %d s after, %d MiB %d s after" %
          (case, HANGUP_AFTER_SECONDS, answered, cpu, HANGUP_WATCH_SECONDS, before // 1024,
           status_kib(pid, "VmHWM") // 1024, short // 1024, HANGUP_SHORT_SECONDS, after // 1024,
           HANGUP_WATCH_SECONDS), flush=True)


def run_case(port, pid, case):
    if case.startswith("hangup"):
        run_hangup(port, pid, case)
        return
    if case.startswith("columns"):
        n, _, timeout = case[len("columns"):].partition(":")
        sql = columns_sql(int(n))
        timeout_ms = int(timeout or 0)
    else:
        sql, timeout_ms = SORT, 20000
    reset_peak(pid)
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
    status, detail = read_answer(send_query(port, sql, timeout_ms), started)
    took = time.time() - started
    done.set()
    watcher.join()
    peak = status_kib(pid, "VmHWM")
    time.sleep(1)
    after = status_kib(pid, "VmRSS")
    print("%-10s status %d in %.1f s; VmRSS %d MiB before, peak %d MiB, %d MiB 1 s after; "
          "largest temporary file %d MiB  (%s)" %
          (case, status, took, before // 1024, peak // 1024, after // 1024,
           largest[0] // (1024 * 1024), detail), flush=True)


def start_daemon(binary, work, port):
    source = {"id": "s", "type": "sqlite", "path": work + "/s.db", "access_mode": "rw"}
    return launch(binary, work, port, ["--add-source", json.dumps(source)])


def launch(binary, work, port, args, env_extra=None):
    """BINARY without storage on 127.0.0.1:PORT with ARGS, HOME in WORK and ENV_EXTRA set,
    once it answers /health."""
    env = dict(os.environ, HOME=work, **(env_extra or {}))
    out = open(work + "/daemon.out", "a")
    daemon = subprocess.Popen([binary, "-b", "127.0.0.1", "-p", str(port), "--no-storage",
                               "--data-dir", work] + args,
                              stdout=out, stderr=subprocess.STDOUT, env=env)
    for _ in range(400):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=1)
            break
        except OSError:
            time.sleep(0.05)
    return daemon


def main():
    binary = sys.argv[1]
    cases = sys.argv[2:] or ["columns5", "columns20", "columns80", "sort"]
    work = tempfile.mkdtemp(prefix="kq-sqlite-memory-")
    try:
        print("%s, %d CPUs" % (binary, os.cpu_count()))
        # A daemon for each case: a statement that goes on after its case would hold the next.
        for case in cases:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            daemon = start_daemon(binary, work, port)
            try:
                if daemon.poll() is not None:
                    print("%-10s daemon ended (%s)" % (case, daemon.returncode))
                    break
                print("load %s" % open("/proc/loadavg").read().split()[0], end="  ")
                run_case(port, daemon.pid, case)
            finally:
                daemon.kill()
                daemon.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
