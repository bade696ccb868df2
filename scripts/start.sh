#!/usr/bin/env bash
# Installs, builds and runs the daemon on port 8892 with filesystem storage under ./var.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh -DKQ_BUILD_TESTS=OFF
mkdir -p var/storage
exec ./build/korvax-quord --data-dir "$PWD/var" --storage-path "$PWD/var/storage" "$@"
