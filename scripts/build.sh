#!/usr/bin/env bash
# Configures and builds into ./build, or into $KQ_BUILD_DIR (extra arguments go to cmake's
# configure step).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KQ_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j "$(nproc)"
