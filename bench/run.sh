#!/usr/bin/env bash
# Builds the Release configuration and runs every performance measurement: whole-process
# timings against dd and cat, the encoder microbenchmark, peak memory and write calls.
# Run by hand; CI does not run it. Needs libbenchmark-dev, strace, time and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLODRIN_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
exec python3 bench/measure.py --build build/release "$@"
