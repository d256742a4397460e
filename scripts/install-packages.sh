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
echo "Installing the missing Debian packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive "${command[@]}"
elif command -v sudo >/dev/null; then
  sudo apt-get update
  sudo DEBIAN_FRONTEND=noninteractive "${command[@]}"
else
  echo "Not root, and sudo is not installed. As root, run:"
  echo "  apt-get update && ${command[*]}"
  exit 1
fi
