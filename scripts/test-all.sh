#!/usr/bin/env bash
# Runs every test lodrin has, the way CI does: a build with warnings as errors (valgrind and
# the guest with real serial drivers included), the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the same suite built as macOS and the BSDs take the POSIX
# layer, the Windows builds under Wine (64- and 32-bit), Linux on ARM and 32-bit x86
# under QEMU, macOS compiled (not run), the decoder's size on a microcontroller, then the
# fuzzers; and at the end, each stage's time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each stage's time, printed at the end however the run ends, so that what makes CI slow
# is in every log.
stage_times=()
stage_started=$SECONDS
stage_name=""
stage() {  # the next stage's name
  finish_stage
  stage_name=$1
  stage_started=$SECONDS
  echo "== $1"
}
finish_stage() {
  if [ -n "$stage_name" ]; then
    stage_times+=("$(printf '%5d s  %s' $((SECONDS - stage_started)) "$stage_name")")
  fi
  stage_name=""
}
print_stage_times() {
  local status=$?
  finish_stage
  echo "== time per stage"
  printf '%s\n' "${stage_times[@]}"
  printf '%5d s  in all\n' "$SECONDS"
  exit $status
}
trap print_stage_times EXIT

# Every test runs: what it needs is installed first, or the exact command is printed.
stage "installing what is missing"
bash scripts/install-packages.sh

build_and_test() {  # build directory, then extra CMake options
  local dir=$1
  shift
  cmake -S . -B "$dir" -DLODRIN_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

stage "strict build"
build_and_test build/strict -DCMAKE_BUILD_TYPE=RelWithDebInfo

stage "AddressSanitizer and UndefinedBehaviorSanitizer build"
build_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLODRIN_SANITIZE=ON

stage "portable POSIX build: the paths macOS and the BSDs take, on Linux's own drivers and guests"
build_and_test build/portable -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLODRIN_PORTABLE_POSIX=ON

stage "Windows: cross-built with MinGW-w64, the 64-bit build tested under Wine"
bash scripts/test-windows.sh

stage "Windows 32-bit: the i686 build tested under wine32, through QEMU's i386 emulator"
bash scripts/test-windows-i686.sh

stage "Linux on ARM and 32-bit x86: cross-built, tested under QEMU's user-mode emulator"
bash scripts/test-linux-cross.sh

stage "macOS: compiled and linked with zig, not run"
bash scripts/test-macos.sh

stage "the frame decoder's size on a microcontroller"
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

# The fuzzers need clang's libFuzzer; without clang there is nothing to run them with. Each
# takes one core, so the two run side by side.
if command -v clang++ >/dev/null; then
  stage "the fuzzers' build"
  cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DLODRIN_FUZZ=ON \
    -DBUILD_TESTING=OFF -DLODRIN_WERROR=ON
  cmake --build build/fuzz -j "$jobs"
  seconds=${LODRIN_FUZZ_SECONDS:-60}
  stage "the encoder and the decoder fuzzers, $seconds seconds each, side by side"
  run_fuzzer frame_fuzzer "$seconds" fuzz/corpus >build/fuzz/frame_fuzzer.summary 2>&1 &
  encoder=$!
  run_fuzzer receiver_fuzzer "$seconds" fuzz/corpus >build/fuzz/receiver_fuzzer.summary 2>&1 &
  decoder=$!
  failed=0
  wait "$encoder" || failed=1
  wait "$decoder" || failed=1
  for name in frame_fuzzer receiver_fuzzer; do
    echo "-- $name"
    cat "build/fuzz/$name.summary"
  done
  [ "$failed" = 0 ]
else
  echo "== fuzzers skipped: clang++ is not installed"
fi
