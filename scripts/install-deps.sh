#!/usr/bin/env bash
# Installs what korvax-quord needs from Debian's packages.
#   install-deps.sh          build and run
#   install-deps.sh --test   also what the test suite needs
#   install-deps.sh --fuzz   also clang and its libFuzzer runtime (scripts/fuzz.sh)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(build-essential cmake pkg-config ca-certificates
          nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev libpq-dev libssl-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
    packages+=(clang libclang-rt-14-dev)
fi
if [[ "${1:-}" == "--test" ]]; then
    packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3 git curl postgresql python3-botocore)
    # Tools the tests call: the sqlite3 shell reads vector databases back, ss reads the
    # listening socket's queue length.
    packages+=(sqlite3 iproute2)
    # The vector search benchmark's peer: numpy on OpenBLAS (sqlite-vec comes from npm when
    # bench/vector_search_peers.sh runs).
    packages+=(python3-numpy libopenblas0-pthread)
    # The NFS tests: the real NFS-Ganesha configuration parser and a real RPC client (rpcinfo).
    packages+=(nfs-ganesha nfs-ganesha-vfs rpcbind)
    # The dashboard tests drive Debian's chromium headless (through playwright-core from npm).
    packages+=(chromium chromium-driver)
    # The storage tests run an S3-compatible server from npm. Debian's Node.js only where none is
    # installed, so a Node.js already on the machine is left alone.
    command -v node >/dev/null 2>&1 || packages+=(nodejs)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
