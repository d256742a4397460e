/* The ATmega328P of an Arduino Uno as the example bootloader sees it: 128-byte flash pages,
 * and the image area below the 4 KiB boot section (fuses BOOTSZ=00, BOOTRST programmed). */
#define BOARD_PAGE_SIZE 128u
#define BOARD_IMAGE_CAPACITY 0x7000u
