#!/usr/bin/env bash
# Shows what the frame decoder costs the small microcontrollers it is meant for, built for
# size as firmware is: code and state on a Cortex-M0+ (Thumb), where it fails past its goal
# (code 352 bytes, state 24 bytes), and on the ATmega328P of an Arduino Uno, shown beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
for program in arm-none-eabi-gcc avr-gcc; do
  command -v "$program" >/dev/null || { echo "missing program: $program (bash scripts/install-packages.sh installs it)"; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '#include "lodrin_receiver.h"\nlodrin_receiver state_probe;\n' >"$scratch/probe.c"
warnings=(-std=c99 -Os -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror -Ireceiver/library)

measure() {  # compiler prefix, then its flags; prints "code state"
  local prefix=$1
  shift
  "${prefix}gcc" "${warnings[@]}" "$@" -c receiver/library/lodrin_receiver.c -o "$scratch/receiver.o"
  "${prefix}gcc" "${warnings[@]}" "$@" -c "$scratch/probe.c" -o "$scratch/probe.o"
  local code state
  code=$("${prefix}size" -A "$scratch/receiver.o" | awk '$1 == ".text" { print $2 }')
  state=$((16#$("${prefix}nm" -S "$scratch/probe.o" | awk '$4 == "state_probe" { print $2 }')))
  echo "$code $state"
}

read -r arm_code arm_state < <(measure arm-none-eabi- -mthumb -mcpu=cortex-m0plus)
read -r avr_code avr_state < <(measure avr- -mmcu=atmega328p)
echo "decoder on Cortex-M0+ (-Os -mthumb): code $arm_code bytes (goal 352), state $arm_state bytes (goal 24)"
echo "decoder on ATmega328P (-Os):         code $avr_code bytes, state $avr_state bytes"
[ "$arm_code" -le 352 ] && [ "$arm_state" -le 24 ] || { echo "the decoder has grown past its goal"; exit 1; }
