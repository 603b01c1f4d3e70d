#!/usr/bin/env bash
# Installs what is missing, builds Tessivane and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSIVANE_TESTS=OFF -DTESSIVANE_BENCH=OFF
cmake --build build-release -j "$(nproc)"
exec ./build-release/tessivane "$@"
