/* The common bootloader: frames from the UART interrupt, streamed page by page
 * into flash while they arrive, one line of answer per frame, and the application started
 * when its image is whole and proven. A board's port supplies the UART, the flash, the
 * interrupts, a timer and the hand-over (board.h). C99. */
#ifndef LODRIN_BOOTLOADER_H
#define LODRIN_BOOTLOADER_H

#include <stddef.h>
#include <stdint.h>

#include "lodrin_receiver.h"

/* Given here. The board's UART receive interrupt calls bootloader_take_byte for each byte,
 * until it says 0: then it has paused receiving, and the interrupt takes no more bytes.
 * bootloader_bytes_lost is for a UART that reports an overrun. main calls bootloader_run,
 * which never returns: it starts a good image after the window, or takes frames. */
int bootloader_take_byte(uint8_t byte);
void bootloader_bytes_lost(void);
void bootloader_run(void);

#endif
