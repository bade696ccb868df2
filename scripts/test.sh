#!/usr/bin/env bash
# Installs, builds and runs every test.
#   test.sh              the plain build in ./build
#   test.sh --sanitize   the suite built with AddressSanitizer and UndefinedBehaviorSanitizer in
#                        ./build-asan (scripts/sanitized-suite.sh)
#   test.sh --ci         what CI runs: the plain daemon compiles, the suite runs sanitized
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
bash scripts/install-deps.sh --test
case "$mode" in
    "")
        bash scripts/build.sh -DKQ_BUILD_TESTS=ON
        cd build
        exec ctest --output-on-failure -j "$(nproc)" --timeout 300
        ;;
    --sanitize)
        exec bash scripts/sanitized-suite.sh address,undefined
        ;;
    --ci)
        # The plain daemon must compile; its tests compile (and run) in the sanitized tree. The
        # check needs no optimiser (it would more than double the compile time) and has a folder
        # of its own, so ./build keeps whatever the developer built there.
        KQ_BUILD_DIR=build-check bash scripts/build.sh -DKQ_BUILD_TESTS=OFF \
            -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
        # A sanitized daemon cannot be run out of descriptors (the sanitizers need one of their
        # own): the tests that do so start this plain one instead.
        export KQ_PLAIN_DAEMON="$PWD/build-check/korvax-quord"
        exec bash scripts/sanitized-suite.sh address,undefined
        ;;
    *)
        echo "usage: test.sh [--sanitize|--ci]" >&2
        exit 2
        ;;
esac
