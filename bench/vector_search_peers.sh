#!/usr/bin/env bash
# Vector search of the daemon's SQLite backend (in-memory index) against numpy brute force and
# sqlite-vec on the same 10k and 100k random vectors of dimension 768, with the recall check
# against numpy's exact top 10 and the ratios.
#
#   bash bench/vector_search_peers.sh [build folder, default build] [sizes, default "10000 100000"]
#
# Needs python3-numpy (scripts/install-deps.sh --test) and the benchmarks built
# (-DKQ_BUILD_BENCH=ON). sqlite-vec comes from npm into a temporary folder; without it the
# run goes on without that peer.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
sizes="${2:-10000 100000}"
work="$(mktemp -d "${TMPDIR:-/tmp}/kq-vector-peers.XXXXXX")"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target vector_peer_bench >/dev/null
extension=""
if (cd "$work" && npm install --silent --no-audit --no-fund sqlite-vec >/dev/null 2>&1); then
    found="$(find "$work/node_modules" -name 'vec0.so' | head -n1)"
    extension="${found%.so}"
fi
# numpy on one BLAS thread, as the comparison states; the daemon uses its search threads.
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
python="${PYTHON:-/usr/bin/python3}"  # Debian's, where python3-numpy installs
for n in $sizes; do
    "$build/bench/vector_peer_bench" "$n" "$work/data-$n" >"$work/ours-$n.json"
    "$python" "$here/vector_search_peers.py" "$work/data-$n" "$n" "$work/ours-$n.json" \
        $extension
done
