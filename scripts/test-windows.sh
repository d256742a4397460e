#!/usr/bin/env bash
# The Windows stage: cross-builds lodrin.exe for 64- and 32-bit Windows with MinGW-w64 and
# warnings as errors, runs the unit tests and the process tests under Wine, and makes the
# zips (build/windows-*/lodrin-<version>-win64.zip and -win32.zip).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for program in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix wine wineserver python3; do
  command -v "$program" >/dev/null || { echo "missing program: $program (bash scripts/install-packages.sh installs it)"; exit 1; }
done

for architecture in x86_64 i686; do
  directory=build/windows-$architecture
  cmake -S . -B "$directory" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-$architecture.cmake -DLODRIN_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$directory" -j "$jobs"
  (cd "$directory" && cpack -G ZIP >/dev/null && ls lodrin-*.zip)
done

# Each build's tests find their prefix here; the session is started first, since without
# it ctest hangs or spends seconds on every test.
run_tests() {  # build directory
  export WINEDEBUG=-all WINEPREFIX=$PWD/$1/wineprefix
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1  # stays up between the tests (and prints its objects when stopped)
  wine wineboot >/dev/null 2>&1  # fills the prefix
  ctest --test-dir "$1" --output-on-failure --no-tests=error
  wineserver -k >/dev/null 2>&1 || true
}

echo "== Windows x86-64 tests under Wine"
run_tests build/windows-x86_64
# A 32-bit exe under a 64-bit-only Wine exits 0 without running, and an installed 32-bit
# Wine may still be unable to start (a kernel without 32-bit support), so the 32-bit tests
# run only once a 32-bit exe has been seen to list them.
runs_32_bit_programs() {
  export WINEDEBUG=-all WINEPREFIX=$PWD/build/windows-i686/wineprefix
  mkdir -p "$WINEPREFIX"
  wine build/windows-i686/src/unit_tests.exe --gtest_list_tests 2>/dev/null | grep -q '^StatusLine\.'
}
if runs_32_bit_programs; then
  echo "== Windows i686 tests under Wine"
  run_tests build/windows-i686
else
  echo "== Windows i686: built with warnings as errors; tests NOT run: this machine's Wine cannot run a 32-bit program"
  echo "   (it needs wine32 from the i386 architecture, and a kernel that runs 32-bit code)"
fi
wineserver -k >/dev/null 2>&1 || true
