/* An example bootloader's common half: frames from the UART interrupt, streamed page by page
 * into flash while they arrive, one line of answer per frame, and the application started
 * when its image is whole and proven. A board file supplies the UART, the flash, the
 * interrupts, a timer and the hand-over (see board_* below). C99. */
#ifndef LODRIN_BOOTLOADER_H
#define LODRIN_BOOTLOADER_H

#include <stddef.h>
#include <stdint.h>

#include "lodrin_receiver.h"

/* Given by the board file. */
void board_send_byte(uint8_t byte);
/* Erases the flash page at `offset` in the image area and writes `count` bytes into it (none:
 * the page is only erased). The record of a good image has a page of its own, at
 * BOARD_RECORD_OFFSET, written the same way. */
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
/* The short wait at reset for a frame before a good image starts: started first thing, over
 * once its time has passed (at once where the board skips it), and ended either way, so that
 * no timer runs on while the bootloader takes frames. */
void board_window_start(void);
int board_window_over(void);
void board_window_end(void);
/* Called in every wait and long loop: a board feeds its watchdog here if one may run. */
void board_keep_alive(void);
/* Called with interrupts off, after the last line was given to the UART: waits until it has
 * left, puts the chip back as the application may expect it, and starts the application.
 * Never returns. */
void board_start_application(void);

/* Given here. The board's UART receive interrupt calls bootloader_take_byte for each byte,
 * until it says 0: then it has paused receiving, and the interrupt takes no more bytes.
 * bootloader_bytes_lost is for a UART that reports an overrun. main calls bootloader_run,
 * which never returns: it starts a good image after the window, or takes frames. */
int bootloader_take_byte(uint8_t byte);
void bootloader_bytes_lost(void);
void bootloader_run(void);

#endif
