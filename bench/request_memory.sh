#!/usr/bin/env bash
# The memory one request's work takes: for each case of bench/request_memory.py (ordinary
# documents stored as task outputs and swarm results, vector batches and ingests, a 3.9 MiB
# document on each route of the 4 MiB JSON limit, a listing that reads a 32 MiB stored agent,
# walks of a tenant of 150,001 files, the tensor table of a GGUF file of 838,860 tensors) a fresh
# daemon is started with the case's data in place, and its peak resident memory (VmHWM) is read
# just before (set back to the resident memory then) and after one request. Prints the bytes the
# case is about (the body, or the stored document or file a GET reads), the status, the answer's
# size, the growth of VmHWM in MiB and the growth over the bytes; for the cases that have one,
# the same again on a daemon warmed first by a tiny request of the case's route (what a
# process's first request pays once is in the first figures only). Vector work embeds through
# tests/support/stub_embedder.py (768 values).
#
#   bash bench/request_memory.sh [CASE-PATTERN]   (a grep pattern of case names; default all)
#
# Build a release tree first: KQ_BUILD_DIR=build-rel bash scripts/build.sh (or name another
# binary in KQ_BENCH_BINARY). A benchmark, not a test: CI does not run it.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern="${1:-.}"
binary="${KQ_BENCH_BINARY:-./build-rel/korvax-quord}"

# shellcheck source=bench/bench_lib.sh
source bench/bench_lib.sh
[[ -x "$binary" ]] || { echo "$binary not built: KQ_BUILD_DIR=build-rel bash scripts/build.sh" >&2; exit 1; }

start_workdir kq-request-memory
base="$work"
trap 'work="$base"; stop_workdir' EXIT
# Files the daemon keeps under the home folder (the science API keys) stay in the work folder.
export HOME="$base/home"
mkdir -p "$HOME"

# The embedding server of every case, outside the measured daemon.
python3 tests/support/stub_embedder.py --dimension 768 >"$base/embedder.port" &
embedder_pid=$!
pids=("$embedder_pid")
for _ in $(seq 200); do
    [[ -s "$base/embedder.port" ]] && break
    sleep 0.05
done
embedder_port="$(head -1 "$base/embedder.port")"

# Stops the daemon, or reports how it ended if it has.
stop_daemon() {
    if ! kill -TERM "$daemon_pid" 2>/dev/null; then
        echo "    the daemon had ended: $(tail -2 "$work/daemon.out" | tr '\n' ' ')"
    fi
    wait "$daemon_pid" 2>/dev/null || true
    pids=("$embedder_pid")
}

echo "$("$binary" --version 2>&1 | head -1), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/request_memory.py header
# A fresh daemon in $work for the case $name with its data in place ($needs: its flags).
start_case_daemon() {
    mkdir -p "$work"
    daemon_config="{\"agent_storage_enabled\": true, \"vector_enabled\": true,
      \"vector_path\": \"$work/vectors\", \"embedding_url\": \"http://127.0.0.1:$embedder_port\",
      \"embedding_model\": \"nomic-embed-text\", \"embedding_dimension\": 768}"
    start_daemon
    if [[ "$needs" == *setup* ]]; then
        python3 bench/request_memory.py setup "$name" "$port" "$work"
        # What the setup made is not the measured request's: a fresh daemon is measured.
        stop_daemon
        if [[ "$needs" == *files* ]]; then
            python3 bench/request_memory.py files "$name" "$work"
        fi
        start_daemon
    fi
}

n=0
while IFS=$'\t' read -r name needs; do
    grep -q -- "$pattern" <<<"$name" || continue
    n=$((n + 1))
    warmed="$base/warmed$n"
    if [[ "$needs" == *warm* ]]; then
        # The same case on a daemon warmed by a tiny request of its route first.
        work="$base/case$n-warmed"  # start_daemon's folder
        start_case_daemon
        python3 bench/request_memory.py measure-warmed "$name" "$port" "$daemon_pid" "$work" \
            >"$warmed" || true
        stop_daemon
        rm -rf "$work"
    fi
    work="$base/case$n"
    start_case_daemon
    python3 bench/request_memory.py measure "$name" "$port" "$daemon_pid" "$work" "$warmed" ||
        echo "$name: no answer"
    stop_daemon
    rm -rf "$work"
done < <(python3 bench/request_memory.py list)
