#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# ./build-fuzz and runs each for SECONDS (default 60) from its seed corpus in tests/fuzz/corpus.
# New inputs go to build-fuzz/corpus/<target>; a crashing input is kept as
# build-fuzz/artifacts/<target>-crash-... and makes the script fail.
#   fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if (( ${#targets[@]} == 0 )); then
    targets=(http_request_fuzz config_document_fuzz data_source_document_fuzz storage_path_fuzz
        gguf_fuzz nfs_rpc_fuzz route_table_fuzz)
fi

bash scripts/install-deps.sh
bash scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_FUZZ=ON
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
    mkdir -p "build-fuzz/corpus/$target"
    echo "== $target: ${seconds}s"
    # -timeout: one input taking this long is a finding (the reader must never hang).
    if ! "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
            -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
            "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target" \
            2>"build-fuzz/$target.log"; then
        failed+=("$target")
    fi
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" \
        "build-fuzz/$target.log" || true
done
if (( ${#failed[@]} )); then
    for target in "${failed[@]}"; do
        echo "== $target FAILED (build-fuzz/$target.log):" >&2
        grep -A 30 -E "ERROR: |runtime error|==[0-9]+==" "build-fuzz/$target.log" | head -60 >&2
    done
    exit 1
fi
echo "fuzz: no findings"
