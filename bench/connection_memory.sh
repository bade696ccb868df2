#!/usr/bin/env bash
# The daemon's resident memory (VmRSS) while one address holds thousands of connections that
# each declare a large body, send about 256 KB at once and then 4.2 KB every 3 s (task outputs,
# then storage uploads), and after they close with no request following; with the statuses of a
# small POST from that address and from another meanwhile (bench/connection_memory.py makes the
# connections). The README's bound is the idle figure + the request memory budget + 64 MiB.
#
#   bash bench/connection_memory.sh [CONNECTIONS [BUDGET_MIB]]   (default 4,000 at 64 MiB)
#
# Build a release tree first (or name another binary in KQ_BENCH_BINARY). A benchmark, not a
# test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

connections="${1:-4000}"
budget="${2:-64}"
binary="${KQ_BENCH_BINARY:-./build/korvax-quord}"

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }
# Two descriptors a connection in the daemon (the socket and its body's file), one here.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
start_workdir kq-connections

echo "$("$binary" --version 2>&1 | head -1), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "budget $budget MiB, bound idle + $budget + 64 MiB"
for kind in outputs uploads; do
    daemon_config="{\"request_memory_budget_mb\": $budget}"
    start_daemon
    python3 bench/connection_memory.py "$port" "$daemon_pid" "$connections" "$kind"
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" || true
done
