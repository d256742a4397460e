/* The ATmega328P of an Arduino Uno as the example bootloader sees it: 128-byte flash pages,
 * the image area below the 4 KiB boot section (fuses BOOTSZ=00, BOOTRST programmed) but for
 * its last page, 0x6F80, which holds the record of a good image. */
#ifndef LODRIN_BOARD_LAYOUT_ATMEGA328P_H
#define LODRIN_BOARD_LAYOUT_ATMEGA328P_H

#define BOARD_PAGE_SIZE 128u
#define BOARD_IMAGE_CAPACITY (0x7000u - BOARD_PAGE_SIZE)
#define BOARD_RECORD_OFFSET BOARD_IMAGE_CAPACITY

/* Pages of RAM a frame passes through. A page takes 10.9 ms to arrive at 117,647 baud, and
 * 9 ms to erase and write (4.5 ms each, the datasheet's longest); the first page of a frame
 * after a good image also waits for the record's erase. Two pages would leave the UART's
 * two bytes to cover that wait; a third absorbs it. */
#ifndef BOARD_PAGE_BUFFERS
#define BOARD_PAGE_BUFFERS 3u
#endif

/* The CPU runs on from the boot section while the flash below erases: each page is erased
 * as it is written, and an erase request need only forget the record. */
#define BOARD_ERASES_AHEAD 0

#endif
