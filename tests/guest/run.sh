#!/usr/bin/env bash
# Boots the guest with the kernel's real serial drivers and runs the scenarios in it.
# Where QEMU cannot run here, it says why and exits 77, which ctest shows as skipped.
# Usage: run.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
for program in qemu-system-x86_64 busybox python3 apt-get dpkg-deb; do
  if ! command -v "$program" >/dev/null; then
    echo "skipped: $program is not installed (bash scripts/install-packages.sh installs it)"
    exit 77
  fi
done
[ "$(uname -m)" = x86_64 ] || { echo "skipped: the guest is an x86-64 one, and this is $(uname -m)"; exit 77; }
bash "$source_dir/tests/guest/make_guest.sh" "$source_dir" "$work"
exec python3 "$source_dir/tests/guest/serial_drivers_test.py" "$work"
