#!/usr/bin/env bash
# Measures cheap requests while large uploads trickle: CLIENTS uploads (PUT) each declare 1 GiB,
# send FAST_MIB MiB at once and then one byte every 4 s; meanwhile wrk asks GET /health (one
# request per connection, 50 connections). The same against nginx with one worker (a WebDAV PUT
# location, which keeps request bodies in files) in the same run. Prints /health p50/p99 and
# requests/s for each server, with and without the uploads, and each server's resident memory
# while they trickle.
#
#   bash bench/upload_trickle_bench.sh [SECONDS] [CLIENTS] [FAST_MIB]   (default 10 6 256)
#
# Needs wrk and nginx (apt-get install wrk nginx). A benchmark, not a test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
clients="${2:-6}"
fast_mib="${3:-256}"
binary=./build/korvax-quord
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
need_tools wrk nginx
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }
start_workdir kq-trickle
rss_kib() {
    local total=0 pid
    for pid in "$@"; do total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status"))); done
    echo "$total"
}

start_daemon
start_upload_nginx "client_body_timeout 3600s;"

measure() {
    local out
    out="$(wrk -t 2 -c 50 -d "${duration}s" --timeout 10s --latency -H 'Connection: close' "$1" 2>&1)"
    echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") \
$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")") $(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}

# One trickling upload: the head, FAST_MIB MiB at once, then a byte every 4 s until killed.
trickle() {
    python3 - "$1" "$2" "$fast_mib" 2>/dev/null <<'PY'
import socket, sys, time
port, path, fast = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) << 20
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"PUT {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {1 << 30}\r\n\r\n".encode())
chunk = b"z" * (1 << 20)
for _ in range(fast >> 20):
    s.sendall(chunk)
while True:
    time.sleep(4)
    s.sendall(b"z")
PY
}

printf '%-13s %-22s %11s %8s %8s %10s %s\n' server load "requests/s" "p50 ms" "p99 ms" "RSS KiB" \
    "uploads still open"
for server in korvax-quord nginx; do
    if [[ "$server" == nginx ]]; then
        url="http://127.0.0.1:$nginx_port/health"; target="$nginx_port"; prefix=/up/t
        watched=("$nginx_pid" $(pgrep -P "$nginx_pid"))
    else
        url="http://127.0.0.1:$port/health"; target="$port"; prefix=/api/v1/storage/default/t
        watched=("$daemon_pid")
    fi
    read -r rps p50 p99 < <(measure "$url")
    printf '%-13s %-22s %11s %8s %8s %10s\n' "$server" idle "$rps" "$p50" "$p99" \
        "$(rss_kib "${watched[@]}")"
    uploads=()
    for i in $(seq "$clients"); do
        trickle "$target" "$prefix$i.bin" &
        uploads+=("$!")
    done
    sleep $((fast_mib / 64 + 3))  # the fast part has arrived
    read -r rps p50 p99 < <(measure "$url")
    open=0
    for pid in "${uploads[@]}"; do kill -0 "$pid" 2>/dev/null && open=$((open + 1)); done
    printf '%-13s %-22s %11s %8s %8s %10s %s\n' "$server" "$clients x $fast_mib MiB trickle" "$rps" \
        "$p50" "$p99" "$(rss_kib "${watched[@]}")" "$open"
    kill "${uploads[@]}" 2>/dev/null || true
    wait "${uploads[@]}" 2>/dev/null || true
done
