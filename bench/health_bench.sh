#!/usr/bin/env bash
# Measures korvax-quord against nginx with one worker (access log off) in the same run, with one
# request per connection ("Connection: close") from wrk (multi-threaded, so the client is not the
# limit): GET /health and a storage GET of a 4 KiB file (nginx serves the same bytes as a static
# file), at 50 and at 1,000 concurrent connections, first unpinned and then with both servers
# pinned to CPU 0 (taskset; wrk then runs on the other CPUs). Prints requests/s, latency p50 and
# p99, errors, time-outs, the CPU time each server spent per request, and the ratios
# korvax-quord / nginx. Targets (unpinned): at least 0.8 x nginx's requests/s, a p99 no more
# than twice nginx's, CPU per request within 1.5 x nginx's.
#
#   bash bench/health_bench.sh [SECONDS]   (default 10 per run; build first: scripts/build.sh)
#
# With --loads, it measures instead what a cheap request (GET /health, 10 connections) gets
# while loads that hold connections persist, on each server: none; 300 clients that GET a
# 64 MiB file and never read; 3,000 PUTs that send 3 of 1,000 body bytes and go silent (each
# opened anew when the server closes it); and, on korvax-quord alone (nginx is measured beside
# it without one), 300 data queries that wait on a database whose one connection is busy, and 8
# tenant-update loops beside 8 loops of "Expect: 100-continue" PUTs with a tenant key. Prints
# p50, p99 and max per load and server (bench/held_connections_load.py makes the loads).
#
#   bash bench/health_bench.sh --loads [SECONDS]
#
# Installs wrk and nginx with apt-get when they are missing (as root). A benchmark, not a
# test: CI does not run it. On a shared machine read the ratios, not the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."

loads=""
if [[ "${1:-}" == --loads ]]; then
    loads=1
    shift
fi
duration="${1:-10}"
threads="${KQ_BENCH_THREADS:-4}"
binary="${KQ_BENCH_BINARY:-./build/korvax-quord}"  # another build to compare with

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
need_tools wrk nginx
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }
# 1,000 connections need more descriptors than the usual 1,024 on each side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/kq-bench-XXXXXX)"
chmod 755 "$work"  # nginx's worker (not root) reads the document below it
daemon_pid=""
nginx_pid=""
load_pids=()
cleanup() {
    for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [[ -n "$daemon_pid" ]]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null; fi
    if [[ -n "$nginx_pid" ]]; then kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT


port="$(free_port)"
mkdir -p "$work/storage"
source_args=()
if [[ -n "$loads" ]]; then
    # A data source with one connection that the query load keeps busy: every other query
    # waits for it as long as a request may ask.
    python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("CREATE TABLE t(x)")' \
        "$work/busy.db"
    source_args=(--add-source "{\"id\":\"busy\",\"type\":\"sqlite\",\"path\":\"$work/busy.db\",
\"pool_config\":{\"min_connections\":1,\"max_connections\":1,\"connection_timeout_ms\":600000}}")
fi
"$binary" -b 127.0.0.1 -p "$port" --storage-path "$work/storage" --data-dir "$work" \
    "${source_args[@]}" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
await_port "$port"

nginx_port="$(free_port)"
mkdir -p "$work/nginx/html"
fetch_body "$port" >"$work/nginx/html/health"
chmod -R a+rX "$work/nginx/html"
start_nginx 8192 <<CONF
    keepalive_timeout 0;
    client_body_timeout 5s;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        root $work/nginx/html;
        default_type application/json;
    }
CONF

# A 4 KiB file in the daemon's storage and the same bytes for nginx.
mkdir -p "$work/storage/tenants/default"
head -c 4096 /dev/urandom >"$work/storage/tenants/default/file4k.bin"
cp "$work/storage/tenants/default/file4k.bin" "$work/nginx/html/file4k.bin"
chmod a+r "$work/nginx/html/file4k.bin"

# CPU time (user + system) a process and all its threads have used, in clock ticks.
cpu_ticks() {
    awk '{print $14 + $15}' "/proc/$1/stat"
}
# The same for a server: nginx's master and its worker child together.
server_ticks() {
    local total
    total="$(cpu_ticks "$2")"
    if [[ "$1" == nginx ]]; then
        for child in $(pgrep -P "$2"); do
            total=$((total + $(cpu_ticks "$child")))
        done
    fi
    echo "$total"
}
ticks_per_second="$(getconf CLK_TCK)"
cpus="$(nproc)"

# Pins every thread of a process (and the threads it starts later) to the given CPU list.
pin() {
    taskset -a -p -c "$2" "$1" >/dev/null
}

# Runs wrk in close mode; prints "rps p50 p99 errors timeouts non2xx requests".
measure() {
    local url="$1" connections="$2" out
    out="$($wrk_prefix wrk -t "$threads" -c "$connections" -d "${duration}s" --timeout 10s --latency \
        -H 'Connection: close' "$url" 2>&1)"
    local rps p50 p99 errors timeouts non2xx requests
    rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
    p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
    p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
    if [[ -z "$rps" ]]; then
        echo "$out" >&2
        return 1
    fi
    requests="$(awk '/requests in/ {print $1}' <<<"$out")"
    errors="$(awk -F'[ ,]+' '/Socket errors:/ {print $4 + $6 + $8}' <<<"$out")"
    timeouts="$(awk -F'[ ,]+' '/Socket errors:/ {print $10}' <<<"$out")"
    non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
    echo "$rps $p50 $p99 ${errors:-0} ${timeouts:-0} ${non2xx:-0} ${requests:-0}"
}

if [[ -n "$loads" ]]; then
    # The large file of the non-reading clients, for both servers.
    head -c $((64 * 1024 * 1024)) /dev/zero >"$work/storage/tenants/default/large.bin"
    cp "$work/storage/tenants/default/large.bin" "$work/nginx/html/large.bin"
    chmod a+r "$work/nginx/html/large.bin"
    # Starts a load (held_connections_load.py arguments) and waits until it is in place.
    start_load() {
        local ready="$work/load-$RANDOM"
        python3 bench/held_connections_load.py "$@" >"$ready" 2>&1 &
        load_pids+=($!)
        for _ in $(seq 600); do
            grep -q ready "$ready" 2>/dev/null && return 0
            sleep 0.1
        done
        echo "load $* did not start: $(cat "$ready")" >&2
        return 1
    }
    stop_loads() {
        for pid in "${load_pids[@]}"; do
            kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
        done
        load_pids=()
        sleep 2  # the servers close what the loads held
    }
    # GET /health under the load in place: "p50 p99 max time-outs" in milliseconds.
    health_under_load() {
        local out p50 p99 max timeouts
        out="$(wrk -t 2 -c 10 -d "${duration}s" --timeout 10s --latency -H 'Connection: close' \
            "http://127.0.0.1:$1/health" 2>&1)"
        p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
        p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
        max="$(to_ms "$(awk '$1 == "Latency" {print $4; exit}' <<<"$out")")"
        timeouts="$(tr ',' ' ' <<<"$out" |
            awk '/Socket errors:/ { for (i = 1; i < NF; ++i) if ($i == "timeout") print $(i + 1) }')"
        if ! grep -q '^ *50%' <<<"$out"; then
            p50=none p99=answered max=- # every probe timed out
        fi
        echo "$p50 $p99 $max ${timeouts:-0}"
    }
    echo "GET /health (wrk 2 threads, 10 connections, one request each) while a load persists,"
    echo "${duration}s per run, $cpus CPUs"
    printf '%-34s %-13s %9s %9s %9s %9s\n' load server "p50 ms" "p99 ms" "max ms" timeouts
    for load in none nonreaders slowputs queries keychurn; do
        for server in korvax-quord nginx; do
            target_port="$port"
            [[ "$server" == nginx ]] && target_port="$nginx_port"
            label="$load"
            case "$load" in
                nonreaders)
                    label="300 non-readers of 64 MiB"
                    path=/api/v1/storage/default/large.bin
                    [[ "$server" == nginx ]] && path=/large.bin
                    start_load nonreaders "$target_port" "$path" 300 ;;
                slowputs)
                    label="3,000 PUTs silent after 3 bytes"
                    start_load slowputs "$target_port" /api/v1/storage/default/slow.bin 3000 ;;
                queries)
                    label="300 queries on a busy database"
                    # The daemon's load, whichever server is measured.
                    [[ "$server" == korvax-quord ]] && start_load queries "$port" busy 300 ;;
                keychurn)
                    label="8+8 tenant saves, 100-continue"
                    [[ "$server" == korvax-quord ]] && start_load keychurn "$port" churn 8 ;;
            esac
            sleep 2
            read -r p50 p99 max timeouts < <(health_under_load "$target_port")
            printf '%-34s %-13s %9s %9s %9s %9s\n' "$label" "$server" "$p50" "$p99" "$max" \
                "$timeouts"
            if [[ "$load" != queries && "$load" != keychurn ]] || [[ "$server" == nginx ]]; then
                stop_loads
            fi
        done
    done
    stop_loads
    exit 0
fi

echo "One request per connection, wrk $threads threads, ${duration}s per run, $cpus CPUs"
printf '%-9s %-8s %-13s %6s %11s %8s %8s %6s %8s %11s\n' mode path server conns "requests/s" \
    "p50 ms" "p99 ms" errors timeouts "CPU us/req"
declare -A figures
for mode in unpinned pinned; do
    wrk_prefix=""
    if [[ "$mode" == pinned ]]; then
        pin "$daemon_pid" 0
        pin "$nginx_pid" 0
        wrk_prefix="taskset -c 1-$((cpus - 1))"
    fi
    for path in /health /file4k.bin; do
        for connections in 50 1000; do
            for server in korvax-quord nginx; do
                target_port="$port"
                target_path="$path"
                server_pid="$daemon_pid"
                if [[ "$server" == nginx ]]; then
                    target_port="$nginx_port"
                    # nginx's worker is the master's child: count the whole group.
                    server_pid="$nginx_pid"
                elif [[ "$path" == /file4k.bin ]]; then
                    target_path=/api/v1/storage/default/file4k.bin
                fi
                url="http://127.0.0.1:$target_port$target_path"
                # Warm-up: threads, caches and the listen queue.
                $wrk_prefix wrk -t "$threads" -c "$connections" -d 2s -H 'Connection: close' \
                    "$url" >/dev/null 2>&1 || true
                before="$(server_ticks "$server" "$server_pid")"
                read -r rps p50 p99 errors timeouts non2xx requests < <(measure "$url" "$connections")
                after="$(server_ticks "$server" "$server_pid")"
                cpu_us="$(awk -v t="$((after - before))" -v hz="$ticks_per_second" -v n="$requests" \
                    'BEGIN { printf "%.1f", (n > 0 ? t / hz / n * 1e6 : 0) }')"
                figures["$mode-$path-$server-$connections"]="$rps $p99 $timeouts $cpu_us"
                printf '%-9s %-8s %-13s %6s %11s %8s %8s %6s %8s %11s\n' "$mode" "$path" "$server" \
                    "$connections" "$rps" "$p50" "$p99" "$errors" "$timeouts" "$cpu_us"
            done
        done
    done
done
kq_peak_kb="$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")"
kq_threads="$(awk '/^Threads/ {print $2}' "/proc/$daemon_pid/status")"
echo "korvax-quord peak memory: $kq_peak_kb KiB, threads now: $kq_threads"
echo
echo "Ratios korvax-quord / nginx (targets unpinned: requests/s >= 0.80, p99 <= 2.00, CPU <= 1.50)"
for mode in unpinned pinned; do
    for path in /health /file4k.bin; do
        for connections in 50 1000; do
            read -r kq_rps kq_p99 kq_timeouts kq_cpu <<<"${figures[$mode-$path-korvax-quord-$connections]}"
            read -r ng_rps ng_p99 _ ng_cpu <<<"${figures[$mode-$path-nginx-$connections]}"
            awk -v m="$mode" -v p="$path" -v c="$connections" -v a="$kq_rps" -v b="$ng_rps" \
                -v x="$kq_p99" -v y="$ng_p99" -v u="$kq_cpu" -v v="$ng_cpu" -v t="$kq_timeouts" 'BEGIN {
                printf "%-9s %-11s %5d conns: requests/s %.2f, p99 %.2f, CPU/request %.2f, time-outs %d\n",
                    m, p, c, a / b, (y > 0 ? x / y : 0), (v > 0 ? u / v : 0), t }'
        done
    done
done
