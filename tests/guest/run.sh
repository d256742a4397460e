#!/usr/bin/env bash
# Boots a guest with the kernel's real serial drivers and runs the scenarios in it: the
# x86-64 guest (16550, FTDI, CDC-ACM) or the arm64 one (the Raspberry Pi's PL011). Where
# QEMU cannot run here, it says why and exits 77, which ctest shows as skipped.
# Usage: run.sh SOURCE_DIR WORK_DIR [x86_64|aarch64]
set -euo pipefail
source_dir=$1
work=$2
architecture=${3:-x86_64}
emulator=qemu-system-$architecture
programs=(busybox python3 apt-get dpkg-deb)
[ "$architecture" = aarch64 ] && programs+=(aarch64-linux-gnu-g++)
for program in "$emulator" "${programs[@]}"; do
  if ! command -v "$program" >/dev/null; then
    echo "skipped: $program is not installed (bash scripts/install-packages.sh installs it)"
    exit 77
  fi
done
# The x86-64 guest runs its own x86-64 lodrin; the arm64 one a cross-built one.
if [ "$architecture" = x86_64 ] && [ "$(uname -m)" != x86_64 ]; then
  echo "skipped: the guest is an x86-64 one, and this is $(uname -m)"
  exit 77
fi
bash "$source_dir/tests/guest/make_guest.sh" "$source_dir" "$work" "$architecture"
if [ "$architecture" = aarch64 ]; then
  exec python3 "$source_dir/tests/guest/pl011_test.py" "$work"
fi
exec python3 "$source_dir/tests/guest/serial_drivers_test.py" "$work"
