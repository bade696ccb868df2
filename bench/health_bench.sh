#!/usr/bin/env bash
# Measures GET /health of korvax-quord with one request per connection ("Connection: close")
# using wrk (multi-threaded, so the client is not the limit), at 50 and at 1,000 concurrent
# connections, against nginx with one worker serving the same JSON document in the same run.
# Prints requests/s, latency p50 and p99, socket errors and time-outs, and the ratios
# korvax-quord / nginx. Targets: at 50 connections at least 0.8 x nginx's requests/s and a p99
# no more than twice nginx's; at 1,000 connections no time-outs.
#
#   bash bench/health_bench.sh [SECONDS]   (default 10 per run; build first: scripts/build.sh)
#
# Installs wrk and nginx with apt-get when they are missing (as root). A benchmark, not a
# test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
threads="${KQ_BENCH_THREADS:-4}"
binary=./build/korvax-quord

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
    if [[ "$(id -u)" == 0 ]]; then
        apt-get update && apt-get install -y --no-install-recommends wrk nginx
    else
        echo "wrk and nginx are needed: apt-get install wrk nginx" >&2
        exit 1
    fi
fi
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }
# 1,000 connections need more descriptors than the usual 1,024 on each side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/kq-bench-XXXXXX)"
chmod 755 "$work"  # nginx's worker (not root) reads the document below it
daemon_pid=""
nginx_pid=""
cleanup() {
    if [[ -n "$daemon_pid" ]]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null; fi
    if [[ -n "$nginx_pid" ]]; then kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; fi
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

# The body of GET /health, read with a plain HTTP/1.0 exchange.
fetch_body() {
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf 'GET /health HTTP/1.0\r\n\r\n' >&3
    sed '1,/^\r$/d' <&3
    exec 3<&-
}

# wrk's latency figure (e.g. 812.00us, 1.23ms, 2.01s) in milliseconds.
to_ms() {
    awk -v v="$1" 'BEGIN {
        if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
        else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
        else { sub(/s$/, "", v); printf "%.3f", v * 1000 } }'
}

# Runs wrk in close mode; prints "rps p50 p99 errors timeouts non2xx".
measure() {
    local url="$1" connections="$2" out
    out="$(wrk -t "$threads" -c "$connections" -d "${duration}s" --timeout 10s --latency \
        -H 'Connection: close' "$url" 2>&1)"
    local rps p50 p99 errors timeouts non2xx
    rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
    p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
    p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
    if [[ -z "$rps" ]]; then
        echo "$out" >&2
        return 1
    fi
    errors="$(awk -F'[ ,]+' '/Socket errors:/ {print $4 + $6 + $8}' <<<"$out")"
    timeouts="$(awk -F'[ ,]+' '/Socket errors:/ {print $10}' <<<"$out")"
    non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
    echo "$rps $p50 $p99 ${errors:-0} ${timeouts:-0} ${non2xx:-0}"
}

port="$(free_port)"
mkdir -p "$work/storage"
"$binary" -b 127.0.0.1 -p "$port" --storage-path "$work/storage" --data-dir "$work" \
    >"$work/daemon.out" 2>&1 &
daemon_pid=$!
await_port "$port"

nginx_port="$(free_port)"
mkdir -p "$work/nginx/html" "$work/nginx/logs"
fetch_body "$port" >"$work/nginx/html/health"
chmod -R a+rX "$work/nginx/html"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 8192; }
http {
    access_log off;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        root $work/nginx/html;
        default_type application/json;
    }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
await_port "$nginx_port"

echo "GET /health, one request per connection, wrk $threads threads, ${duration}s per run"
printf '%-14s %6s %12s %9s %9s %7s %9s %7s\n' server conns "requests/s" "p50 ms" "p99 ms" errors timeouts non-2xx
declare -A figures
for connections in 50 1000; do
    for server in korvax-quord nginx; do
        target_port="$port"
        [[ "$server" == nginx ]] && target_port="$nginx_port"
        # Warm-up: threads, caches and the listen queue.
        wrk -t "$threads" -c "$connections" -d 2s -H 'Connection: close' \
            "http://127.0.0.1:$target_port/health" >/dev/null 2>&1 || true
        read -r rps p50 p99 errors timeouts non2xx < <(measure "http://127.0.0.1:$target_port/health" "$connections")
        figures["$server-$connections"]="$rps $p50 $p99 $timeouts"
        printf '%-14s %6s %12s %9s %9s %7s %9s %7s\n' "$server" "$connections" "$rps" "$p50" "$p99" \
            "$errors" "$timeouts" "$non2xx"
    done
done
kq_peak_kb="$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")"
echo "korvax-quord peak memory: $kq_peak_kb KiB"

for connections in 50 1000; do
    read -r kq_rps _ kq_p99 kq_timeouts <<<"${figures[korvax-quord-$connections]}"
    read -r ng_rps _ ng_p99 _ <<<"${figures[nginx-$connections]}"
    awk -v c="$connections" -v a="$kq_rps" -v b="$ng_rps" -v p="$kq_p99" -v q="$ng_p99" \
        -v t="$kq_timeouts" 'BEGIN {
        printf "%5d connections: requests/s ratio %.2f, p99 ratio %.2f, korvax-quord time-outs %d", c, a / b, (q > 0 ? p / q : 0), t
        if (c == 50) printf "  (targets: >= 0.80, <= 2.00)\n"; else printf "  (target: 0 time-outs)\n" }'
done
