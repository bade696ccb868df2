#!/usr/bin/env bash
# Builds with ThreadSanitizer into ./build-tsan and runs every test; any report fails the run.
# Not part of CI: the instrumented suite is several times slower.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
exec bash scripts/sanitized-suite.sh thread
