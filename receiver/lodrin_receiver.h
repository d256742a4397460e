/* The receiving half of lodrin's frame, for the board: takes the frame apart a byte or a
 * block at a time, into a buffer the caller owns. C99, no allocation, no library calls. */
#ifndef LODRIN_RECEIVER_H
#define LODRIN_RECEIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one push says. Anything but LODRIN_RECEIVER_MORE ends a frame, well or badly, and
 * leaves the receiver waiting for the next start byte. */
typedef enum {
  /* No frame ended with this byte: it was data, half of a pair, a start byte, or a byte
   * skipped while waiting for one. */
  LODRIN_RECEIVER_MORE = 0,
  /* A frame ended: its `length` data bytes are at the start of the buffer. */
  LODRIN_RECEIVER_FRAME = 1,
  /* A frame ended that did not fit: the buffer holds its first `capacity` bytes, the rest
   * were discarded, and `length` is the length it would have had. */
  LODRIN_RECEIVER_OVERFLOW = 2,
  /* A marker was followed by a byte other than a marker or the end character: the frame is
   * broken. `length` bytes had arrived before it; both bytes of the broken pair are dropped. */
  LODRIN_RECEIVER_FRAMING_ERROR = 3
} lodrin_receiver_status;

/* The whole state, owned by the caller: 16 bytes on a 32-bit microcontroller. Read
 * `length` after a push that ended a frame; read `skipped` at any time. */
typedef struct {
  uint8_t *buffer;
  size_t capacity;
  size_t length;    /* data bytes of the current or last frame, also past capacity */
  uint16_t skipped; /* bytes seen outside frames since the last reset; stops at 65535 */
  uint8_t state;    /* internal */
} lodrin_receiver;

/* Ties the receiver to `buffer`, which holds at most `capacity` data bytes, and resets it. */
void lodrin_receiver_init(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity);

/* Back to waiting for a start byte, with `length` and `skipped` at 0. */
void lodrin_receiver_reset(lodrin_receiver *receiver);

/* Takes one byte from the line. Short and bounded: fit for a UART interrupt. */
lodrin_receiver_status lodrin_receiver_push(lodrin_receiver *receiver, uint8_t byte);

/* Takes bytes from `data` until a frame ends (well or badly) or `size` bytes are used, and
 * says in `*used` how many it took, so that the caller can push the rest after handling the
 * frame. */
lodrin_receiver_status lodrin_receiver_push_block(lodrin_receiver *receiver, const uint8_t *data, size_t size,
                                                  size_t *used);

#ifdef __cplusplus
}
#endif

#endif
