/* The nRF51822 of a BBC micro:bit as the example bootloader sees it: 1 KiB flash pages, and
 * an image area from 16 KiB (above the bootloader) to the end of the 256 KiB of flash. */
#define BOARD_PAGE_SIZE 1024u
#define BOARD_IMAGE_START 0x4000u
#define BOARD_IMAGE_CAPACITY (0x40000u - BOARD_IMAGE_START)
