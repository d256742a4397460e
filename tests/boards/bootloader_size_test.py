#!/usr/bin/env python3
"""The Uno's bootloader fits its boot section: every byte of its Intel HEX lies from 0x7800,
where BOOTRST starts the chip with BOOTSZ=01, to the flash's end at 0x8000 (2,048 bytes).
Usage: bootloader_size_test.py BOOTLOADER.hex"""

import sys

BOOT_SECTION, FLASH_END = 0x7800, 0x8000


def data_ranges(path):
    """(address, length) of each data record; extended addresses are not used below 64 KiB."""
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line[7:9] == "00":
                yield int(line[3:7], 16), int(line[1:3], 16)


def main():
    ranges = list(data_ranges(sys.argv[1]))
    low = min(address for address, _ in ranges)
    high = max(address + length for address, length in ranges)
    print("the bootloader takes 0x%04x to 0x%04x: %d of %d bytes" % (low, high, high - low, FLASH_END - BOOT_SECTION))
    if low < BOOT_SECTION or high > FLASH_END:
        print("FAILED: it does not fit the 2 KiB boot section")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
