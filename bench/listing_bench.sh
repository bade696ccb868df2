#!/usr/bin/env bash
# What listings of a big folder take from another tenant: tenant "huge" has a folder of
# 100,000 empty files ("flat"), tenant "small" a 5-byte file. Measures the small tenant's GET of
# that file (wrk, 2 threads, 4 connections, keep-alive) with no other load, then while 32
# connections list the big folder back to back (GET /api/v1/storage/huge/flat/, wrk), and the
# same on nginx (one worker, access log off) serving the file beside an autoindex of the same
# folder. Prints p50 and p99 of the GET per load and server, the loaded p99 over the idle p99
# (target: at most 10 on korvax-quord), the listings answered per second (2xx) and refused
# (korvax-quord answers 503 beyond a tenant's listing turns), and the daemon's resident memory
# under the listing load and after it. A "-" is a run in which no GET was answered.
#
#   bash bench/listing_bench.sh [SECONDS] [FILES]   (default 10 s per run, 100000 files;
#                                                     build first: scripts/build.sh)
#
# Installs wrk and nginx with apt-get when they are missing (as root). A benchmark, not a
# test: CI does not run it. On a shared machine read the ratios, not the absolute figures.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
files="${2:-100000}"
listers=32
binary="${KQ_BENCH_BINARY:-./build/korvax-quord}"  # another build to compare with

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
need_tools wrk nginx
[[ -x "$binary" ]] || { echo "$binary not built: bash scripts/build.sh" >&2; exit 1; }

work="$(mktemp -d /tmp/kq-listing-bench-XXXXXX)"
chmod 755 "$work"  # nginx's worker (not root) reads below it
daemon_pid=""
nginx_pid=""
load_pid=""
cleanup() {
    if [[ -n "$load_pid" ]]; then kill "$load_pid" 2>/dev/null || true; fi
    if [[ -n "$daemon_pid" ]]; then kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null; fi
    if [[ -n "$nginx_pid" ]]; then kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

port="$(free_port)"
"$binary" -b 127.0.0.1 -p "$port" --storage-path "$work/storage" --data-dir "$work" \
    >"$work/daemon.out" 2>&1 &
daemon_pid=$!
await_port "$port"
for tenant in huge small; do
    curl -sf -o /dev/null -X POST "http://127.0.0.1:$port/api/v1/tenants" \
        -d "{\"id\":\"$tenant\",\"name\":\"$tenant\"}"
done
curl -sf -o /dev/null -X PUT "http://127.0.0.1:$port/api/v1/storage/small/five.txt" --data-binary hello
# The big folder is made on disk: the same files a tenant's PUTs make, without their time.
mkdir -p "$work/storage/tenants/huge/flat"
(cd "$work/storage/tenants/huge/flat" && seq -f 'f%06g' 1 "$files" | xargs touch)
chmod -R a+rX "$work/storage"

nginx_port="$(free_port)"
start_nginx <<CONF
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        root $work/storage/tenants;
        location /huge/flat/ { autoindex on; }
    }
CONF

# The small tenant's GET: "p50 p99" in milliseconds.
small_get() {
    local out p50 p99
    out="$(wrk -t 2 -c 4 -d "${duration}s" --timeout 30s --latency "$1")"
    p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
    if [[ -z "$p50" ]] || grep -q '^ *0 requests in' <<<"$out"; then
        echo "- -"
    else
        echo "$(to_ms "$p50") $(to_ms "$p99")"
    fi
}
resident_mib() {
    awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$daemon_pid/status"
}

echo "Tenant small's GET of a 5-byte file (wrk 2 threads, 4 connections), $files files listed,"
echo "${duration}s per run, $(nproc) CPUs"
printf '%-14s %-30s %9s %9s %9s %10s %10s\n' server load "p50 ms" "p99 ms" "p99/idle" \
    "lists/s" "refused/s"
for server in korvax-quord nginx; do
    if [[ "$server" == korvax-quord ]]; then
        get_url="http://127.0.0.1:$port/api/v1/storage/small/five.txt"
        list_url="http://127.0.0.1:$port/api/v1/storage/huge/flat/"
    else
        get_url="http://127.0.0.1:$nginx_port/small/five.txt"
        list_url="http://127.0.0.1:$nginx_port/huge/flat/"
    fi
    read -r idle50 idle99 < <(small_get "$get_url")
    printf '%-14s %-30s %9s %9s %9s %10s %10s\n' "$server" none "$idle50" "$idle99" 1 - -
    wrk -t 4 -c "$listers" -d "$((duration + 4))s" --timeout 60s "$list_url" >"$work/lists.out" &
    load_pid=$!
    sleep 2  # the listings are under way before the measuring starts
    read -r busy50 busy99 < <(small_get "$get_url")
    rss=""
    if [[ "$server" == korvax-quord ]]; then rss="$(resident_mib)"; fi
    wait "$load_pid" || true
    load_pid=""
    # Answered and refused listings per second over the load's run.
    read -r lists refused < <(awk -v d="$((duration + 4))" '
        / requests in / { total = $1 }
        /Non-2xx or 3xx responses:/ { bad = $5 }
        END { printf "%.1f %.1f\n", (total - bad) / d, bad / d }' "$work/lists.out")
    ratio="$(awk -v a="$busy99" -v b="$idle99" 'BEGIN {
        if (a == "-" || b == "-" || b <= 0) print "-"; else printf "%.1f", a / b }')"
    printf '%-14s %-30s %9s %9s %9s %10s %10s\n' "$server" "$listers listings of the folder" \
        "$busy50" "$busy99" "$ratio" "$lists" "$refused"
    if [[ -n "$rss" ]]; then
        sleep 1
        echo "korvax-quord resident memory: ${rss} MiB under the listings, $(resident_mib) MiB after"
    fi
done
