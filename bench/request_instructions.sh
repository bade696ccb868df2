#!/usr/bin/env bash
# Counts the instructions the daemon executes per request (all its threads), under callgrind:
# GET /health and a storage GET of a 4 KiB file, one request per connection, as health_bench.sh
# sends them. Unlike requests/s, the count does not move with what else the machine runs, so two
# builds can be compared on a busy machine: give a second build as BASELINE to print the ratio.
#
#   bash bench/request_instructions.sh [BINARY [BASELINE]] [REQUESTS]
#
# (default ./build/korvax-quord, 2,000 requests of each kind). Installs valgrind with apt-get when
# it is missing (as root). A benchmark, not a test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

binaries=()
requests=2000
for argument in "$@"; do
    if [[ "$argument" =~ ^[0-9]+$ ]]; then requests="$argument"; else binaries+=("$argument"); fi
done
((${#binaries[@]})) || binaries=(./build/korvax-quord)

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
need_tools valgrind
start_workdir kq-instructions

# Sends `count` GETs of `path`, each on a new connection, and fails on any answer but 200.
send_requests() {
    python3 - "$1" "$2" "$3" <<'PY'
import http.client, sys
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
for _ in range(count):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("GET", path, headers={"Connection": "close"})
    reply = connection.getresponse()
    reply.read()
    if reply.status != 200:
        sys.exit(f"GET {path}: {reply.status}")
    connection.close()
PY
}

# The instructions of a callgrind dump file (its "summary:" line).
dump_instructions() {
    awk '/^summary:/ {print $2}' "$1"
}

# Prints "health_per_request file_per_request" for one binary.
measure_binary() {
    local binary="$1" out="$work/callgrind.out"
    rm -f "$out"*
    mkdir -p "$work/storage/tenants/default"
    head -c 4096 /dev/urandom >"$work/storage/tenants/default/file4k.bin"
    port="$(free_port)"
    # Counting starts only once the daemon is up, so start-up is not in the figures.
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" \
        "$binary" -b 127.0.0.1 -p "$port" --storage-path "$work/storage" --data-dir "$work" \
        >"$work/daemon.out" 2>&1 &
    daemon_pid=$!
    pids+=("$daemon_pid")
    for _ in $(seq 600); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    send_requests "$port" /health 20 # warm: first-use allocations are not per request
    send_requests "$port" /api/v1/storage/default/file4k.bin 20
    callgrind_control -i on "$daemon_pid" >/dev/null 2>&1
    send_requests "$port" /health "$requests"
    callgrind_control -d health "$daemon_pid" >/dev/null 2>&1
    send_requests "$port" /api/v1/storage/default/file4k.bin "$requests"
    callgrind_control -d file "$daemon_pid" >/dev/null 2>&1
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null || true
    local health file
    health="$(dump_instructions "$(ls "$out".*.1 2>/dev/null || ls "$out".1)")"
    file="$(dump_instructions "$(ls "$out".*.2 2>/dev/null || ls "$out".2)")"
    echo "$((health / requests)) $((file / requests))"
}

printf '%-40s %18s %18s\n' build "/health instr/req" "4 KiB GET instr/req"
results=()
for binary in "${binaries[@]}"; do
    read -r health file < <(measure_binary "$binary")
    results+=("$health $file")
    printf '%-40s %18s %18s\n' "$binary" "$health" "$file"
done
if ((${#binaries[@]} == 2)); then
    read -r h1 f1 <<<"${results[0]}"
    read -r h2 f2 <<<"${results[1]}"
    awk -v h1="$h1" -v f1="$f1" -v h2="$h2" -v f2="$f2" \
        'BEGIN { printf "%-40s %18.3f %18.3f\n", "ratio (first / second)", h1 / h2, f1 / f2 }'
fi
