#!/usr/bin/env bash
# Runs every test lodrin has, the way CI does: a build with warnings as errors (valgrind and
# the guest with real serial drivers included), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the same suite built as macOS and the BSDs take the POSIX
# layer, the Windows build under Wine, Linux on ARM and 32-bit x86
# under QEMU, macOS compiled (not run), the decoder's size on a microcontroller, then the
# fuzzers.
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

echo "== portable POSIX build: the paths macOS and the BSDs take, on Linux's own drivers and guests"
build_and_test build/portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLODRIN_PORTABLE_POSIX=ON

echo "== Windows: cross-built with MinGW-w64, tested under Wine"
bash scripts/test-windows.sh

echo "== Linux on ARM and 32-bit x86: cross-built, tested under QEMU's user-mode emulator"
bash scripts/test-linux-cross.sh

echo "== macOS: compiled and linked with zig, not run"
bash scripts/test-macos.sh

echo "== the frame decoder's size on a microcontroller"
bash scripts/receiver-size.sh

# A fuzzer's running commentary goes to a log; the summary is shown, and the whole log on
# failure. New inputs go to a scratch directory, so the committed seed corpus stays as it is.
run_fuzzer() {  # name, seconds, seed corpus directories
  local name=$1 seconds=$2
  shift 2
  rm -rf "build/fuzz/$name-corpus" && mkdir -p "build/fuzz/$name-corpus"
  if "build/fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build/fuzz/$name-" \
    "build/fuzz/$name-corpus" "$@" >"build/fuzz/$name.log" 2>&1; then
    grep -E '^(Done|stat::)' "build/fuzz/$name.log" || true
  else
    cat "build/fuzz/$name.log"
    echo "$name found a failing input; it is saved in build/fuzz/"
    exit 1
  fi
}

# The fuzzers need clang's libFuzzer; without clang there is nothing to run them with.
if command -v clang++ >/dev/null; then
  cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DLODRIN_FUZZ=ON \
    -DBUILD_TESTING=OFF -DLODRIN_WERROR=ON
  cmake --build build/fuzz -j "$jobs"
  echo "== encoder fuzzer, ${LODRIN_FUZZ_SECONDS:-60} seconds"
  run_fuzzer frame_fuzzer "${LODRIN_FUZZ_SECONDS:-60}" fuzz/corpus
  echo "== decoder fuzzer, ${LODRIN_FUZZ_SECONDS:-60} seconds"
  run_fuzzer receiver_fuzzer "${LODRIN_FUZZ_SECONDS:-60}" fuzz/corpus
else
  echo "== fuzzers skipped: clang++ is not installed"
fi
