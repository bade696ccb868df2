#!/usr/bin/env bash
# Measures GET /health of korvax-quord with one request per connection (ApacheBench, 50
# concurrent clients): requests per second, latency percentiles and the daemon's peak memory.
# When nginx is installed it also serves a small static JSON file with keep-alive off on the
# same machine and the script prints the ratio (target: korvax-quord >= 0.5 x nginx).
#
#   bash bench/health_bench.sh [REQUESTS]        (default 20000; build first: scripts/build.sh)
#   KQ_BENCH_INSTALL=1 bash bench/health_bench.sh   installs apache2-utils and nginx (root)
#
# A benchmark, not a test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

requests="${1:-20000}"
concurrency=50
binary=./build/korvax-quord

if [[ "${KQ_BENCH_INSTALL:-0}" == 1 ]]; then
    apt-get update && apt-get install -y --no-install-recommends apache2-utils nginx
fi
command -v ab >/dev/null || { echo "ab not found: apt-get install apache2-utils" >&2; exit 1; }
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }

work="$(mktemp -d /tmp/kq-bench-XXXXXX)"
daemon_pid=""
nginx_pid=""
cleanup() {
    [[ -n "$daemon_pid" ]] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
    [[ -n "$nginx_pid" ]] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

await_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing answers on port $1" >&2
    return 1
}

# Runs ab against a URL; prints "rps p50 p99" (milliseconds).
measure() {
    local out
    out="$(ab -q -n "$requests" -c "$concurrency" "$1" 2>&1)"
    local rps p50 p99
    rps="$(awk '/^Requests per second/ {print $4}' <<<"$out")"
    p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
    if [[ -z "$rps" ]]; then
        echo "$out" >&2
        return 1
    fi
    # ab counts answers whose length differs from the first as failed; the uptime in /health
    # may gain a digit during the run, so only the other kinds of failure are reported.
    local hard
    hard="$(awk -F"[(),:]" '/^   \(Connect/ {print $3 + $5 + $9}' <<<"$out")"
    [[ -n "$hard" && "$hard" != 0 ]] && echo "warning: $hard failed requests" >&2
    echo "$rps $p50 $p99"
}

port="$(free_port)"
mkdir -p "$work/storage"
"$binary" -b 127.0.0.1 -p "$port" --storage-path "$work/storage" --data-dir "$work" \
    >"$work/daemon.out" 2>&1 &
daemon_pid=$!
await_port "$port"

ab -q -n 500 -c "$concurrency" "http://127.0.0.1:$port/health" >/dev/null  # warm-up
read -r kq_rps kq_p50 kq_p99 < <(measure "http://127.0.0.1:$port/health")
kq_peak_kb="$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")"

echo "korvax-quord GET /health, $requests requests, $concurrency clients, no keep-alive"
printf '  requests/s:   %s\n  latency p50:  %s ms\n  latency p99:  %s ms\n  peak memory:  %s KiB\n' \
    "$kq_rps" "$kq_p50" "$kq_p99" "$kq_peak_kb"

if command -v nginx >/dev/null; then
    nginx_port="$(free_port)"
    mkdir -p "$work/nginx/html" "$work/nginx/logs"
    echo '{"daemon_id":"data-000000000000","healthy_sources":0,"status":"healthy","total_sources":0,"uptime_seconds":1}' \
        >"$work/nginx/html/health"
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/nginx/html;
        default_type application/json;
    }
}
CONF
    nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
    nginx_pid=$!
    await_port "$nginx_port"
    ab -q -n 500 -c "$concurrency" "http://127.0.0.1:$nginx_port/health" >/dev/null
    read -r ng_rps ng_p50 ng_p99 < <(measure "http://127.0.0.1:$nginx_port/health")
    echo "nginx static JSON, same load"
    printf '  requests/s:   %s\n  latency p50:  %s ms\n  latency p99:  %s ms\n' \
        "$ng_rps" "$ng_p50" "$ng_p99"
    ratio="$(awk -v a="$kq_rps" -v b="$ng_rps" 'BEGIN {printf "%.2f", a / b}')"
    echo "ratio korvax-quord / nginx: $ratio (target >= 0.50)"
else
    echo "nginx not installed: no comparison (KQ_BENCH_INSTALL=1 installs it)"
fi
