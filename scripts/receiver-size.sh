#!/usr/bin/env bash
# Shows what the frame decoder costs a small microcontroller (Cortex-M0+, Thumb, -Os):
# its code and its state, beside the caller's buffer. Fails when either passes its goal
# (code 256 bytes, state 16 bytes), since the decoder is meant for the smallest boards.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v arm-none-eabi-gcc >/dev/null || { echo "missing program: arm-none-eabi-gcc (bash scripts/install-packages.sh installs it)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
flags=(-std=c99 -Os -mthumb -mcpu=cortex-m0plus -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror -Ireceiver)
arm-none-eabi-gcc "${flags[@]}" -c receiver/lodrin_receiver.c -o "$scratch/receiver.o"
printf '#include "lodrin_receiver.h"\nlodrin_receiver state_probe;\n' >"$scratch/probe.c"
arm-none-eabi-gcc "${flags[@]}" -c "$scratch/probe.c" -o "$scratch/probe.o"
code=$(arm-none-eabi-size -A "$scratch/receiver.o" | awk '$1 == ".text" { print $2 }')
state=$((16#$(arm-none-eabi-nm -S "$scratch/probe.o" | awk '$4 == "state_probe" { print $2 }')))
echo "decoder on Cortex-M0+ (-Os -mthumb): code $code bytes (goal 256), state $state bytes (goal 16)"
[ "$code" -le 256 ] && [ "$state" -le 16 ] || { echo "the decoder has grown past its goal"; exit 1; }
