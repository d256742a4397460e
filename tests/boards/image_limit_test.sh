#!/bin/bash
# An example application a few bytes larger than its board's image area less its proof's 12
# bytes fails to link, and one just under it links: the limit is what the link enforces. Filler bytes in
# the application's flash stand for a larger application.
# Usage: image_limit_test.sh LIMIT OBJCOPY SECTION COMPILER ARGUMENTS... (the application's
# compile and link, without -o)
set -u
limit=$1 objcopy=$2 section=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

check() {  # what, condition status
  if [ "$2" -eq 0 ]; then echo "ok     $1"; else echo "FAILED $1"; cat "$scratch/link.log"; failures=$((failures + 1)); fi
}

compile=("$@")

# Links the application with `$1` filler bytes into app.elf, kept by naming them to the
# linker; what the link said in link.log.
link_with() {
  printf 'const unsigned char filler[%d] __attribute__((used, section("%s"))) = {1};\n' "$1" "$section" \
    > "$scratch/filler.c"
  "${compile[@]}" "$scratch/filler.c" -Wl,--undefined=filler -o "$scratch/app.elf" > "$scratch/link.log" 2>&1
}

# The application's own bytes, from a link with 4 filler bytes; the padding around them may
# make it up to 3 bytes more or less, which the sizes below leave room for.
link_with 4 || { echo "FAILED the application does not link at all"; cat "$scratch/link.log"; exit 1; }
"$objcopy" -O binary -R .eeprom "$scratch/app.elf" "$scratch/app.bin"
base=$(($(stat -c %s "$scratch/app.bin") - 4))

link_with $((limit - base + 4))
linked=$?
grep -q -e "overflowed" -e "will not fit" "$scratch/link.log"
said=$?
check "an application a few bytes past the limit ($limit bytes) fails to link, for want of room" \
  $((linked != 0 && said == 0 ? 0 : 1))

link_with $((limit - base - 8))
linked=$?
"$objcopy" -O binary -R .eeprom "$scratch/app.elf" "$scratch/app.bin" 2>/dev/null
size=$(stat -c %s "$scratch/app.bin" 2>/dev/null || echo 0)
check "an application just under the limit links ($size bytes)" $((linked == 0 && size <= limit ? 0 : 1))
exit $((failures > 0))
