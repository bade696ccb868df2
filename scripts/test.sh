#!/usr/bin/env bash
# Installs, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
bash scripts/build.sh -DKQ_BUILD_TESTS=ON
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 300
