#!/usr/bin/env bash
# The 32-bit Windows stage: the i686 build's unit and process tests under Debian's wine32, on
# a kernel without 32-bit support, through QEMU's i386 emulator, which a binfmt_misc entry
# switched on for this stage alone hands every 32-bit program to. The machine is left as
# found on every way out: the entry off (or gone, if this stage made it), binfmt_misc as it was.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/windows-i686
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/lodrin-i386
emulator=/usr/bin/qemu-i386-static
# An i386 ELF executable or shared object, as QEMU's own binfmt table matches it.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

not_run() {  # the reason, in one line; the rest of CI goes on
  echo "== Windows i686: built with warnings as errors; tests NOT run: $1"
  exit 0
}

[ -f "$build/src/unit_tests.exe" ] || { echo "missing $build: scripts/test-windows.sh builds it"; exit 1; }
[ -x /usr/lib/wine/wine ] || not_run "wine32 is not installed (bash scripts/install-packages.sh installs it)"
[ -x "$emulator" ] || not_run "$emulator is missing (bash scripts/install-packages.sh installs it)"
[ "$(id -u)" -eq 0 ] || not_run "registering the emulator with binfmt_misc needs root"

mounted_here=0
entry_made_here=0
entry_was_on=0
put_back() {
  local status=$?
  WINEPREFIX=$PWD/$build/wineprefix wineserver -k >/dev/null 2>&1 || true
  if [ "$entry_made_here" = 1 ]; then
    echo -1 >"$entry" 2>/dev/null || true
  elif [ -e "$entry" ] && [ "$entry_was_on" = 0 ]; then
    echo 0 >"$entry" 2>/dev/null || true
  fi
  [ "$mounted_here" = 0 ] || umount "$binfmt" 2>/dev/null || true
  exit $status
}
# The tests run in a process group of their own that the script waits for, since bash runs
# a trap only once the command in the foreground has ended: a signal sent to the script alone
# would otherwise leave the entry on until the tests were over. The trap ends the group.
child=""
stop_tests() { [ -z "$child" ] || kill -TERM -- "-$child" 2>/dev/null || true; }
trap put_back EXIT
trap 'stop_tests; exit 130' INT
trap 'stop_tests; exit 143' TERM

if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || not_run "binfmt_misc cannot be mounted here"
  mounted_here=1
fi
if [ -e "$entry" ]; then
  grep -qx enabled "$entry" && entry_was_on=1
  echo 1 >"$entry"
else
  # F: the kernel opens the emulator now, so that it serves in a chroot or container too.
  printf '%s' ":lodrin-i386:M::$magic:$mask:$emulator:F" >"$binfmt/register" 2>/dev/null ||
    not_run "this kernel refused the binfmt_misc entry for i386 programs"
  entry_made_here=1
fi

# The 32-bit address space QEMU gives each program. wine32 maps its shared user data just
# below 2 GiB, which QEMU's own mappings take in a space of 2 GiB or less, so it needs some
# room above; and every start reserves whatever is free above 2 GiB, a piece at a time, each
# piece costing QEMU a walk of its page table: with the whole 4 GiB, a start took 78 s here,
# with 16 MiB above 2 GiB, 4 s.
export QEMU_RESERVED_VA=0x81000000
# Wine's default prefix, which runs 32-bit programs as 64-bit Windows does: a prefix of
# 32-bit Windows alone took twice as long to set up here, its every part emulated.
export WINEDEBUG=-all WINEPREFIX=$PWD/$build/wineprefix
mkdir -p "$WINEPREFIX"
# One server for the whole stage, since a server started anew for each program would add
# its own start to every one.
wineserver -p >/dev/null 2>&1
started=$SECONDS
wine wineboot >/dev/null 2>&1
echo "-- the 32-bit prefix is ready after $((SECONDS - started)) s"
setsid ctest --test-dir "$build" --output-on-failure --no-tests=error &
child=$!
wait "$child"
