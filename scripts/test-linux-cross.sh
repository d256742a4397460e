#!/usr/bin/env bash
# The other Linux architectures people flash boards from: 64-bit ARM (a Raspberry Pi),
# 32-bit ARM (Raspberry Pi OS 32-bit) and 32-bit x86. Each is cross-built with Debian's
# cross compiler and warnings as errors, its unit and process tests run under QEMU's
# user-mode emulator, and its Debian package is made (build/linux-*/lodrin_*_<arch>.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

architectures=(aarch64 armhf i686)
declare -A compiler=([aarch64]=aarch64-linux-gnu-g++ [armhf]=arm-linux-gnueabihf-g++ [i686]=i686-linux-gnu-g++)
declare -A emulator=([aarch64]=qemu-aarch64-static [armhf]=qemu-arm-static [i686]=qemu-i386-static)

# A stage that cannot run fails with the reason; it is never left out in silence.
for architecture in "${architectures[@]}"; do
  for program in "${compiler[$architecture]}" "${emulator[$architecture]}"; do
    command -v "$program" >/dev/null || { echo "missing program: $program (bash scripts/install-packages.sh installs it)"; exit 1; }
  done
done

for architecture in "${architectures[@]}"; do
  directory=build/linux-$architecture
  echo "== Linux $architecture: cross-built, tested under ${emulator[$architecture]}"
  cmake -S . -B "$directory" -DCMAKE_TOOLCHAIN_FILE="cmake/linux-$architecture.cmake" -DLODRIN_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$directory" -j "$jobs"
  ctest --test-dir "$directory" --output-on-failure --no-tests=error -j "$jobs"
  (cd "$directory" && cpack -G DEB >/dev/null && ls lodrin_*.deb)
done
