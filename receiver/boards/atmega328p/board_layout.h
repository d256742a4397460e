/* The ATmega328P of an Arduino Uno as its bootloader sees it: 128-byte flash pages, the
 * bootloader in the 2 KiB boot section (fuses BOOTSZ=01, BOOTRST programmed), the image area
 * below it, and the record of a good image in the EEPROM's last four bytes. */
#ifndef LODRIN_BOARD_LAYOUT_ATMEGA328P_H
#define LODRIN_BOARD_LAYOUT_ATMEGA328P_H

#define BOARD_PAGE_SIZE 128u
#define BOARD_BOOT_SECTION 0x7800u
/* The flash from 0x7000 on, the boot section and the 2 KiB below it, is NRWW: erasing
 * or writing a page there stops the CPU for 4.5 ms, the UART's three bytes overrun, and at
 * 117,647 baud about 50 bytes are lost. Those pages are held in RAM and written once the
 * frame has ended and the line is quiet: the image area ends where RAM runs out for them,
 * 15 pages (1,920 bytes of the chip's 2,048) past 0x7000. */
#define BOARD_NO_READ_WHILE_WRITE 0x7000u
#define BOARD_PAGE_SLOTS 15u
#define BOARD_IMAGE_CAPACITY (BOARD_NO_READ_WHILE_WRITE + BOARD_PAGE_SLOTS * BOARD_PAGE_SIZE)
/* Where the pages begin that wait for the frame's end. Only a test build moves it, to show
 * what writing them at once costs. */
#ifndef BOARD_HELD_FROM
#define BOARD_HELD_FROM BOARD_NO_READ_WHILE_WRITE
#endif
/* The record: the image's length, then its complement, 16 bits each, little-endian. The
 * last byte is written last, and a forgotten record has 0 there, which no complement of a
 * length that fits has: a record cut short by a reset never holds. */
#define BOARD_RECORD_ADDRESS 0x3FCu

#endif
