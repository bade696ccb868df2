#!/usr/bin/env bash
# What another tenant's small GET gets while 200 clients loop GET /api/v1/vector/health against
# an embedding server that accepts connections and never answers (a stand-in started here): the
# 5-byte storage GET of tenant "other" (10 connections, wrk) first with no load, then under that
# load. Prints p50 and p99 of each and the health requests the load got answered. Run it once
# with the build to measure and once with an earlier one (KQ_BENCH_BINARY) for before/after.
#
#   bash bench/vector_health_bench.sh [SECONDS]   (default 10 per run; build first)
#
# Installs wrk with apt-get when it is missing (as root). A benchmark, not a test: CI does not
# run it. On a shared machine read the ratios, not the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
binary="${KQ_BENCH_BINARY:-./build/korvax-quord}"
load_clients=200
probe_clients=10

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
need_tools wrk
[[ -x "$binary" ]] || { echo "$binary not built" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/kq-vhealth-XXXXXX)"
daemon_pid=""
silent_pid=""
load_pid=""
cleanup() {
    if [[ -n "$load_pid" ]]; then kill "$load_pid" 2>/dev/null || true; fi
    if [[ -n "$daemon_pid" ]]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null; fi
    if [[ -n "$silent_pid" ]]; then kill "$silent_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT


# The embedding server that never answers: accepts and holds every connection.
silent_port="$(free_port)"
python3 - "$silent_port" <<'PY' &
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(4096)
held = []
while True:
    held.append(server.accept()[0])
PY
silent_pid=$!
await_port "$silent_port"

port="$(free_port)"
mkdir -p "$work/storage/tenants/other" "$work/vectors"
printf 'hello' >"$work/storage/tenants/other/small.txt"
cat >"$work/config.json" <<CONF
{"bind_address": "127.0.0.1", "port": $port, "storage_path": "$work/storage", "data_dir": "$work",
 "vector_path": "$work/vectors", "vector_enabled": true,
 "embedding_url": "http://127.0.0.1:$silent_port"}
CONF
"$binary" --config "$work/config.json" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
await_port "$port"

# Runs wrk (keep-alive); prints "p50 p99 requests".
measure() {
    local url="$1" connections="$2" seconds="$3" out
    out="$(wrk -t 2 -c "$connections" -d "${seconds}s" --timeout 30s --latency "$url" 2>&1)"
    local p50 p99 requests
    p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
    p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
    requests="$(awk '/requests in/ {print $1}' <<<"$out")"
    echo "$p50 $p99 $requests"
}

small="http://127.0.0.1:$port/api/v1/storage/other/small.txt"
health="http://127.0.0.1:$port/api/v1/vector/health"
read -r idle_p50 idle_p99 _ < <(measure "$small" "$probe_clients" "$duration")

wrk -t 2 -c "$load_clients" -d "$((duration + 5))s" --timeout 30s "$health" >"$work/load.out" 2>&1 &
load_pid=$!
sleep 2  # the load's connections are open and looping
read -r load_p50 load_p99 _ < <(measure "$small" "$probe_clients" "$duration")
wait "$load_pid" || true
load_pid=""
health_answered="$(awk '/requests in/ {print $1}' "$work/load.out")"

printf '%-44s %10s %10s\n' "another tenant's 5-byte GET ($probe_clients conns)" "p50 ms" "p99 ms"
printf '%-44s %10s %10s\n' "no load" "$idle_p50" "$idle_p99"
printf '%-44s %10s %10s\n' "$load_clients clients loop /vector/health" "$load_p50" "$load_p99"
echo "health requests answered under the load: ${health_answered:-0} in $((duration + 5)) s"
