#!/usr/bin/env bash
# Installs the Debian packages in scripts/debian-packages.txt that this machine lacks: as
# root directly, otherwise through sudo. Where neither can be done, it prints the exact
# command and stops, so that nothing is skipped later for want of a program.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
while read -r package _; do
  case "$package" in "" | "#"*) continue ;; esac
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done < scripts/debian-packages.txt
[ ${#missing[@]} -eq 0 ] && exit 0

command=(apt-get install -y --no-install-recommends "${missing[@]}")
# A package of another architecture (name:i386) needs that architecture added first.
architectures=()
for package in "${missing[@]}"; do
  case "$package" in
  *:*) dpkg --print-foreign-architectures | grep -qx "${package#*:}" || architectures+=("${package#*:}") ;;
  esac
done
echo "Installing the missing Debian packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  for architecture in "${architectures[@]}"; do dpkg --add-architecture "$architecture"; done
  apt-get update
  DEBIAN_FRONTEND=noninteractive "${command[@]}"
elif command -v sudo >/dev/null; then
  for architecture in "${architectures[@]}"; do sudo dpkg --add-architecture "$architecture"; done
  sudo apt-get update
  sudo DEBIAN_FRONTEND=noninteractive "${command[@]}"
else
  echo "Not root, and sudo is not installed. As root, run:"
  for architecture in "${architectures[@]}"; do echo "  dpkg --add-architecture $architecture"; done
  echo "  apt-get update && ${command[*]}"
  exit 1
fi
