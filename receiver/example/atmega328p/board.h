/* The ATmega328P of an Arduino Uno as the example bootloader sees it: 128-byte flash pages,
 * the image area below the 4 KiB boot section (fuses BOOTSZ=00, BOOTRST programmed) but for
 * its last page, 0x6F80, which holds the record of a good image. */
#define BOARD_PAGE_SIZE 128u
#define BOARD_IMAGE_CAPACITY (0x7000u - BOARD_PAGE_SIZE)
#define BOARD_RECORD_OFFSET BOARD_IMAGE_CAPACITY
