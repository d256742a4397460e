#!/usr/bin/env bash
# The first command on a new machine: installs what building and testing need, then builds
# the Release configuration into build/. The program is then build/lodrin.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
echo "built: build/lodrin (manual: man -l doc/lodrin.1)"
