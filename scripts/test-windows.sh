#!/usr/bin/env bash
# The Windows stage: cross-builds lodrin.exe for 64- and 32-bit Windows with MinGW-w64 and
# warnings as errors, runs the 64-bit build's unit and process tests under Wine, and makes
# the zips (build/windows-*/lodrin-<version>-win64.zip and -win32.zip). The 32-bit build's
# tests are a stage of their own (test-windows-i686.sh).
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

# With Debian's wine32 installed, the `wine` command starts the 32-bit loader first, which
# this kernel runs only through QEMU while the 32-bit stage (test-windows-i686.sh) switches
# that on: the 64-bit tests go straight to the 64-bit loader, so that they never need the
# emulator and never set up a 32-bit half in their prefix.
if [ -x /usr/lib/wine/wine64 ] && [ -x /usr/lib/wine/wine ]; then
  loader_folder=$PWD/build/windows-x86_64/wine64-only
  mkdir -p "$loader_folder"
  printf '#!/bin/sh\nexport WINELOADER=/usr/lib/wine/wine64\nexec /usr/lib/wine/wine64 "$@"\n' >"$loader_folder/wine"
  chmod +x "$loader_folder/wine"
  export PATH=$loader_folder:$PATH
fi
echo "== Windows x86-64 tests under Wine"
run_tests build/windows-x86_64
wineserver -k >/dev/null 2>&1 || true
