#!/usr/bin/env bash
# Runs every test lodrin has, the way CI does: a build with warnings as errors (valgrind and
# the guest with real serial drivers included), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows build under Wine, then the fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Every test runs: what it needs is installed first, or the exact command is printed.
bash scripts/install-packages.sh

build_and_test() {  # build directory, then extra CMake options
  local dir=$1
  shift
  cmake -S . -B "$dir" -DLODRIN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== strict build"
build_and_test build/strict -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build"
build_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLODRIN_SANITIZE=ON

echo "== Windows: cross-built with MinGW-w64, tested under Wine"
bash scripts/test-windows.sh

# The fuzzer needs clang's libFuzzer; without clang there is nothing to run it with.
if command -v clang++ >/dev/null; then
  echo "== encoder fuzzer, ${LODRIN_FUZZ_SECONDS:-60} seconds"
  cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DLODRIN_FUZZ=ON -DBUILD_TESTING=OFF -DLODRIN_WERROR=ON
  cmake --build build/fuzz -j "$jobs"
  # New inputs go to a scratch directory, so the committed seed corpus stays as it is.
  rm -rf build/fuzz/corpus && mkdir -p build/fuzz/corpus
  # Its running commentary goes to a log; the summary is shown, and the whole log on failure.
  if build/fuzz/fuzz/frame_fuzzer -max_total_time="${LODRIN_FUZZ_SECONDS:-60}" -print_final_stats=1 \
    -artifact_prefix=build/fuzz/ build/fuzz/corpus fuzz/corpus >build/fuzz/fuzzer.log 2>&1; then
    grep -E '^(Done|stat::)' build/fuzz/fuzzer.log || true
  else
    cat build/fuzz/fuzzer.log
    echo "the encoder fuzzer found a failing input; it is saved in build/fuzz/"
    exit 1
  fi
else
  echo "== encoder fuzzer skipped: clang++ is not installed"
fi
