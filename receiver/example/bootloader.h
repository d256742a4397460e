/* An example bootloader's common half: frames from the UART interrupt, streamed page by page
 * into flash while they arrive, and one line of answer per frame. A board file supplies the
 * UART, the flash and the interrupts (see board_* below). C99. */
#ifndef LODRIN_BOOTLOADER_H
#define LODRIN_BOOTLOADER_H

#include <stddef.h>
#include <stdint.h>

#include "lodrin_receiver.h"

/* Given by the board file. */
void board_send_byte(uint8_t byte);
/* Erases the flash page at `offset` in the image area and writes `count` bytes into it. */
void board_program_page(uint32_t offset, const uint8_t *data, size_t count);
uint8_t board_read_image(uint32_t offset);
/* Stops taking bytes from the UART, and starts again. Bytes wait in the UART meanwhile; with
 * RTS/CTS flow control the sender waits too, and without it the UART may lose bytes, which
 * the board reports with bootloader_bytes_lost. */
void board_pause_receiving(void);
void board_resume_receiving(void);
void board_interrupts_off(void);
void board_interrupts_on(void);
/* Sleeps until an interrupt, entered with interrupts off and leaving them on, so that no
 * interrupt can slip in between the last look at the queue and the sleep. */
void board_sleep_then_interrupts_on(void);

/* Given here. The board's UART receive interrupt calls bootloader_take_byte for each byte,
 * until it says 0: then it has paused receiving, and the interrupt takes no more bytes.
 * bootloader_bytes_lost is for a UART that reports an overrun. main calls bootloader_run,
 * which never returns. */
int bootloader_take_byte(uint8_t byte);
void bootloader_bytes_lost(void);
void bootloader_run(void);

#endif
