#!/usr/bin/env bash
# The daemon's resident memory (VmRSS) during and after storms that its request memory budget
# refuses: rounds of 96 concurrent GETs of the tensor table of a GGUF file of 400,000 tensors
# (1 GiB budget, from one address and from 96), and large bodies on the JSON routes from 12
# addresses at request_memory_budget_mb 64 (every route, then task outputs only). Prints per
# round the answers, the peak and the idle figures 1, 5 and 10 s after it, in MiB
# (bench/resident_memory.py makes the storms).
#
#   bash bench/resident_memory.sh [ROUNDS [SECONDS]]   (default 4 rounds, 30 s of bodies)
#
# Build a release tree first (or name another binary in KQ_BENCH_BINARY). A benchmark, not a
# test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-4}"
seconds="${2:-30}"
binary="${KQ_BENCH_BINARY:-./build/korvax-quord}"

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
start_workdir kq-resident

echo "$("$binary" --version 2>&1 | head -1), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_daemon
python3 -c 'import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /api/v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
          b"Content-Length: 12\r\n\r\n{\"id\":\"m8x\"}")
print(s.recv(200).split(b"\r\n")[0].decode())' "$port"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
python3 bench/resident_memory.py gguf "$work" 400000
start_daemon
python3 bench/resident_memory.py tensors "$port" "$daemon_pid" "$rounds" 96 1
python3 bench/resident_memory.py tensors "$port" "$daemon_pid" "$rounds" 96 96
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
for routes in all outputs; do
    daemon_config='{"request_memory_budget_mb": 64, "agent_storage_enabled": true}'
    start_daemon
    python3 bench/resident_memory.py bodies "$port" "$daemon_pid" "$seconds" 12 "$routes"
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
done
