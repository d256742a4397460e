#!/usr/bin/env bash
# Runs every test lodrin has, the way CI does: a build with warnings as errors, then the same
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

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
