#!/usr/bin/env bash
# The query route's rate on an SQLite or a PostgreSQL source, for two builds in turn on the same
# machine and settings: POST /api/v1/data/query of `SELECT 1` and of a 1,000-row SELECT (three
# columns) from wrk, one request per connection ("Connection: close"), 4 threads and 16
# connections, the source's pool at 8 connections. The builds alternate for ROUNDS rounds of
# SECONDS each, so that a change of the machine's load falls on both; prints requests/s and
# latency p50/p99 per run. For PostgreSQL a private server (Debian's PostgreSQL 15, run as the
# user postgres) is started on a free loopback port and stopped at the end.
#
#   bash bench/query_rate.sh sqlite|postgresql BEFORE_BINARY AFTER_BINARY [SECONDS [ROUNDS]]
#
# Installs wrk with apt-get when it is missing (as root). A benchmark, not a test: CI does not
# run it. On a shared machine read the two builds' figures side by side, not alone.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="$1"
before="$2"
after="$3"
duration="${4:-10}"
rounds="${5:-3}"

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
need_tools wrk
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
start_workdir kq-query-rate

case "$kind" in
    sqlite)
        make_sqlite_items "$work/rate.db"
        source_json="{\"id\":\"s\",\"type\":\"sqlite\",\"path\":\"$work/rate.db\",
\"pool_config\":{\"min_connections\":8,\"max_connections\":8}}"
        ;;
    postgresql)
        start_private_postgresql
        run_psql "$items_sql"
        source_json="{\"id\":\"s\",\"type\":\"postgresql\",\"host\":\"127.0.0.1\",
\"port\":$pg_port,\"database\":\"postgres\",\"username\":\"bench\",\"password\":\"\",
\"pool_config\":{\"min_connections\":8,\"max_connections\":8}}"
        ;;
    *)
        echo "usage: query_rate.sh sqlite|postgresql BEFORE_BINARY AFTER_BINARY [SECONDS [ROUNDS]]" >&2
        exit 2
        ;;
esac
for query in one thousand; do
    case "$query" in
        one) sql="SELECT 1" ;;
        thousand) sql="SELECT id, name, qty FROM items" ;;
    esac
    cat >"$work/$query.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"source_id":"s","sql":"$sql"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA
done

echo "$kind, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
    for build in before after; do
        binary="$before"
        [[ "$build" == after ]] && binary="$after"
        rm -rf "$work/data" && mkdir -p "$work/data"
        port="$(free_port)"
        HOME="$work/data" "$binary" -b 127.0.0.1 -p "$port" --no-storage --data-dir "$work/data" \
            --add-source "$source_json" >"$work/daemon.out" 2>&1 &
        daemon_pid=$!
        pids+=("$daemon_pid")
        await_port "$port"
        for query in one thousand; do
            out="$(wrk -t4 -c16 -d"${duration}s" --latency -s "$work/$query.lua" \
                "http://127.0.0.1:$port/api/v1/data/query")"
            rate="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
            p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
            p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
            errors="$(awk '/Non-2xx|Socket errors/' <<<"$out" | tr '\n' ' ')"
            printf 'round %d %-6s %-8s %9s req/s  p50 %8s ms  p99 %8s ms  %s\n' "$round" "$build" \
                "$query" "$rate" "$(to_ms "$p50")" "$(to_ms "$p99")" "$errors"
        done
        kill -TERM "$daemon_pid" && wait "$daemon_pid" 2>/dev/null || true
    done
done
