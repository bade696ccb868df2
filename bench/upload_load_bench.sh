#!/usr/bin/env bash
# Measures cheap requests under two upload loads, nginx (one worker, a WebDAV PUT location that
# keeps request bodies in files) beside the daemon in the same run:
#   uploads  UPLOADERS clients each PUT UPLOAD_MIB MiB back to back, at full speed;
#   hogs     HOGS connections each declare 64 MiB, send it but one byte at once (1 GiB in all
#            for 16) and then a byte every 3.5 s.
# Meanwhile wrk asks GET /health (one request per connection, 50 connections) and, for the
# daemon under the hogs, GET /api/v1/tenants too. Prints p50/p99/max in ms and the answers that
# were not 2xx for each server and load, and for each load the daemon's /health p99 over nginx's.
#
#   bash bench/upload_load_bench.sh [SECONDS] [UPLOADERS] [UPLOAD_MIB] [HOGS]  (default 10 8 256 16)
#
# Needs wrk and nginx (apt-get install wrk nginx). A benchmark, not a test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
uploaders="${2:-8}"
upload_mib="${3:-256}"
hogs="${4:-16}"
binary=./build/korvax-quord
# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
need_tools wrk nginx
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }
start_workdir kq-upload-load

start_daemon
start_upload_nginx

# "p50 p99 max non2xx" of wrk against a URL for `duration` seconds.
measure() {
    local out
    out="$(wrk -t 2 -c 50 -d "${duration}s" --timeout 10s --latency -H 'Connection: close' "$1" 2>&1)"
    echo "$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")") \
$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")") \
$(to_ms "$(awk '$1 == "Latency" {print $4}' <<<"$out")") \
$(awk '/Non-2xx/ {n = $5} END {print n + 0}' <<<"$out")"
}

# One client PUTting UPLOAD_MIB MiB bodies back to back until killed.
upload_loop() {
    python3 - "$1" "$2" "$upload_mib" 2>/dev/null <<'PY'
import socket, sys
port, path, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) << 20
chunk = b"u" * (1 << 20)
while True:
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"PUT {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n".encode())
    for _ in range(size >> 20):
        s.sendall(chunk)
    while s.recv(65536):
        pass
    s.close()
PY
}

# One hog: declares 64 MiB, sends all but a byte at once, then a byte every 3.5 s until killed.
hog() {
    python3 - "$1" "$2" 2>/dev/null <<'PY'
import socket, sys, time
port, path, size = int(sys.argv[1]), sys.argv[2], 64 << 20
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"{'POST' if '/outputs/' in path else 'PUT'} {path} HTTP/1.1\r\nHost: x\r\n"
          f"Content-Length: {size}\r\n\r\n".encode())
s.sendall(b" " * (size - 1))
while True:
    time.sleep(3.5)
    s.sendall(b" ")
PY
}

printf '%-13s %-26s %-16s %8s %8s %9s %8s\n' server load request "p50 ms" "p99 ms" "max ms" "non-2xx"
declare -A p99s
for load in idle uploads hogs; do
    for server in korvax-quord nginx; do
        if [[ "$server" == nginx ]]; then
            target="$nginx_port"; upload_path=/up/u; hog_path=/up/hog
        else
            target="$port"; upload_path=/api/v1/storage/default/u; hog_path=/api/v1/outputs/hog
        fi
        load_pids=()
        label="$load"
        if [[ "$load" == uploads ]]; then
            label="$uploaders x PUT $upload_mib MiB loop"
            for i in $(seq "$uploaders"); do
                upload_loop "$target" "$upload_path$i.bin" &
                load_pids+=("$!")
            done
            sleep 2
        elif [[ "$load" == hogs ]]; then
            label="$hogs x 64 MiB hog, trickle"
            for i in $(seq "$hogs"); do
                hog "$target" "$hog_path$i" &
                load_pids+=("$!")
            done
            sleep 3  # the bodies have arrived and trickle
        fi
        requests=(/health)
        [[ "$server" == korvax-quord && "$load" == hogs ]] && requests+=(/api/v1/tenants)
        for request in "${requests[@]}"; do
            read -r p50 p99 max non2xx < <(measure "http://127.0.0.1:$target$request")
            printf '%-13s %-26s %-16s %8s %8s %9s %8s\n' "$server" "$label" "$request" "$p50" \
                "$p99" "$max" "$non2xx"
            [[ "$request" == /health ]] && p99s["$server/$load"]="$p99"
        done
        if ((${#load_pids[@]})); then
            kill "${load_pids[@]}" 2>/dev/null || true
            wait "${load_pids[@]}" 2>/dev/null || true
        fi
    done
done
for load in idle uploads hogs; do
    awk -v load="$load" -v ours="${p99s[korvax-quord/$load]}" -v theirs="${p99s[nginx/$load]}" \
        'BEGIN { printf "/health p99 under %-8s korvax-quord / nginx = %.2f\n", load, \
                 (theirs > 0 ? ours / theirs : 0) }'
done
