#!/usr/bin/env bash
# Counts the instructions the daemon executes per request (all its threads), under callgrind:
# GET /health and a storage GET of a 4 KiB file, as health_bench.sh sends them, and the query
# route (POST /api/v1/data/query) of `SELECT 1` and of a 1,000-row SELECT (three columns) on an
# SQLite source and on a PostgreSQL source (a private server, as query_rate.sh starts it); one
# request per connection. Unlike requests/s, the count does not move with what else the machine
# runs, so two builds can be compared on a busy machine: give a second build as BASELINE to
# print the ratio.
#
#   bash bench/request_instructions.sh [BINARY [BASELINE]] [REQUESTS]
#
# (default ./build/korvax-quord, 2,000 requests of each kind, a twentieth of them for the
# 1,000-row queries). Installs valgrind with apt-get when it is missing (as root). A benchmark,
# not a test: CI does not run it.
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

# The cases: a name (letters and digits: callgrind_control names its dump by it), the path, the
# JSON body of a POST (none: a GET), and by how much fewer requests than REQUESTS it sends (a
# 1,000-row answer costs a hundred small ones).
cases=(
    "health|/health||1"
    "file4k|/api/v1/storage/default/file4k.bin||1"
    "sqlite1|/api/v1/data/query|{\"source_id\":\"s\",\"sql\":\"SELECT 1\"}|1"
    "sqlite1000|/api/v1/data/query|{\"source_id\":\"s\",\"sql\":\"SELECT id, name, qty FROM items\"}|20"
    "pg1|/api/v1/data/query|{\"source_id\":\"p\",\"sql\":\"SELECT 1\"}|1"
    "pg1000|/api/v1/data/query|{\"source_id\":\"p\",\"sql\":\"SELECT id, name, qty FROM items\"}|20"
)

make_sqlite_items "$work/rate.db"
start_private_postgresql
run_psql "$items_sql"
sources=(
    --add-source "{\"id\":\"s\",\"type\":\"sqlite\",\"path\":\"$work/rate.db\"}"
    --add-source "{\"id\":\"p\",\"type\":\"postgresql\",\"host\":\"127.0.0.1\",\"port\":$pg_port,
\"database\":\"postgres\",\"username\":\"bench\",\"password\":\"\"}"
)

# Sends `count` requests to `path` (a POST of `body` when one is given), each on a new
# connection, and fails on any answer but 200.
send_requests() {
    python3 - "$@" <<'PY'
import http.client, sys
port, path, count, body = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
for _ in range(count):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    if body:
        connection.request("POST", path, body=body, headers={
            "Connection": "close", "Content-Type": "application/json"})
    else:
        connection.request("GET", path, headers={"Connection": "close"})
    reply = connection.getresponse()
    reply.read()
    if reply.status != 200:
        sys.exit(f"{path} {body}: {reply.status}")
    connection.close()
PY
}

# The instructions of a callgrind dump file (its "summary:" line).
dump_instructions() {
    awk '/^summary:/ {print $2}' "$1"
}

# Prints the instructions per request of each case, in order, for one binary.
measure_binary() {
    local binary="$1" out="$work/callgrind.out" entry name path body fewer
    rm -f "$out"*
    mkdir -p "$work/storage/tenants/default"
    head -c 4096 /dev/urandom >"$work/storage/tenants/default/file4k.bin"
    port="$(free_port)"
    # Counting starts only once the daemon is up, so start-up is not in the figures.
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" \
        "$binary" -b 127.0.0.1 -p "$port" --storage-path "$work/storage" --data-dir "$work" \
        "${sources[@]}" >"$work/daemon.out" 2>&1 &
    daemon_pid=$!
    pids+=("$daemon_pid")
    for _ in $(seq 600); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    # Warm: first-use allocations are not per request.
    for entry in "${cases[@]}"; do
        IFS='|' read -r name path body _ <<<"$entry"
        send_requests "$port" "$path" 20 "$body"
    done
    callgrind_control -i on "$daemon_pid" >/dev/null 2>&1
    for entry in "${cases[@]}"; do
        IFS='|' read -r name path body fewer <<<"$entry"
        send_requests "$port" "$path" "$((requests / fewer))" "$body"
        callgrind_control -d "$name" "$daemon_pid" >/dev/null 2>&1
    done
    kill -TERM "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null || true
    local counts=() dump
    for entry in "${cases[@]}"; do
        IFS='|' read -r name _ _ fewer <<<"$entry"
        # Each dump file names the dump it was made for.
        dump="$(grep -l "^desc: Trigger: dump $name\$" "$out".* || true)"
        [[ -n "$dump" ]] || { echo "no dump of $name" >&2; return 1; }
        counts+=("$(($(dump_instructions "$dump") / (requests / fewer)))")
    done
    echo "${counts[@]}"
}

results=()
for binary in "${binaries[@]}"; do
    results+=("$(measure_binary "$binary")")
done
printf '%-14s' "instr/request"
for binary in "${binaries[@]}"; do printf ' %28s' "${binary: -28}"; done
((${#binaries[@]} == 2)) && printf ' %8s' "ratio"
echo
for index in "${!cases[@]}"; do
    IFS='|' read -r name _ <<<"${cases[$index]}"
    printf '%-14s' "$name"
    counts=()
    for result in "${results[@]}"; do
        read -ra row <<<"$result"
        counts+=("${row[$index]}")
        printf ' %28s' "${row[$index]}"
    done
    if ((${#counts[@]} == 2)); then
        awk -v a="${counts[0]}" -v b="${counts[1]}" 'BEGIN { printf " %8.3f", a / b }'
    fi
    echo
done
