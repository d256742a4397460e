/* The nRF51822 of a BBC micro:bit as the example bootloader sees it: 1 KiB flash pages, the
 * bootloader in the first 16 KiB, the image area from there to the last page, and the last
 * page (0x3FC00) for the record of a good image. */
#ifndef LODRIN_BOARD_LAYOUT_NRF51_H
#define LODRIN_BOARD_LAYOUT_NRF51_H

#define BOARD_PAGE_SIZE 1024u
#define BOARD_IMAGE_START 0x4000u
#define BOARD_IMAGE_CAPACITY (0x40000u - BOARD_IMAGE_START - BOARD_PAGE_SIZE)
#define BOARD_RECORD_OFFSET BOARD_IMAGE_CAPACITY

/* The Cortex-M0 has no VTOR: every interrupt comes to the bootloader's vector table, which
 * hands it on to the application's while this word of RAM, the first, says an application
 * runs. Applications leave it alone (their RAM starts at 0x20000004). */
#define BOARD_RELAY_ADDRESS 0x20000000u
#define BOARD_RELAY_WORD (*(volatile uint32_t *)BOARD_RELAY_ADDRESS)
#define BOARD_RELAY_TO_APPLICATION 0x4150504Cu

/* Pages of RAM a frame passes through: a page takes 89 ms to arrive at 115200 baud, and at
 * most 12 ms to write onto a blank page, while the UART's bytes are kept (see board.c). */
#define BOARD_PAGE_BUFFERS 2u

/* The CPU halts while the NVMC erases a page (22.3 ms), and the line would not wait: an
 * erase request erases the image area ahead, while the sender waits for the answer. */
#define BOARD_ERASES_AHEAD 1

#endif
