/* The receiving half of lodrin's frame, for the board: takes the frame apart a byte or a
 * block at a time, into buffers the caller owns. C99, no allocation, no library calls. */
#ifndef LODRIN_RECEIVER_H
#define LODRIN_RECEIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one push says. FRAME, OVERFLOW and FRAMING_ERROR end a frame, well or badly. */
typedef enum {
  /* No frame ended with this byte: it was data, half of a pair, a start byte, or a byte
   * skipped while waiting for one. */
  LODRIN_RECEIVER_MORE = 0,
  /* A frame ended well: `length` data bytes in all, the last `filled` of them at the start
   * of the buffer (all of them, unless the receiver streams). */
  LODRIN_RECEIVER_FRAME = 1,
  /* A frame ended, but some of its data found no room and was dropped: `length` is the
   * length it had, and the buffer holds what fitted. */
  LODRIN_RECEIVER_OVERFLOW = 2,
  /* A marker was followed by a byte other than a marker or the end character: the frame is
   * broken. `length` data bytes had arrived before the bad pair. Its marker is taken for a
   * start byte and the byte after it for the first data byte of a new frame, which goes into
   * the buffer with the next push: a streaming caller gives one with room first, or that
   * byte is dropped and the new frame ends as an OVERFLOW. */
  LODRIN_RECEIVER_FRAMING_ERROR = 3,
  /* Only for a receiver made with lodrin_receiver_init_streaming: the buffer is full and
   * another data byte is waiting. Take the buffer's `filled` bytes and give the next buffer
   * with lodrin_receiver_next_buffer; the waiting byte goes first into it. */
  LODRIN_RECEIVER_BUFFER_FULL = 4
} lodrin_receiver_status;

/* The whole state, owned by the caller: 24 bytes on a 32-bit microcontroller. Read
 * `length` and `filled` after a push that ended a frame or filled the buffer; read
 * `skipped` at any time. */
typedef struct {
  uint8_t *buffer;
  size_t capacity;
  size_t filled;    /* data bytes in the buffer now */
  uint32_t length;  /* data bytes of the current or last frame, in all buffers, dropped ones
                       too; stops at 4294967295, and a frame that passes it is an OVERFLOW */
  uint16_t skipped; /* bytes seen outside frames since the last reset; stops at 65535 */
  uint8_t state;    /* internal */
  uint8_t flags;    /* internal */
  uint8_t held;     /* internal */
} lodrin_receiver;

/* Ties the receiver to `buffer`, which holds at most `capacity` data bytes, and resets it.
 * A frame longer than that ends as an OVERFLOW. */
void lodrin_receiver_init(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity);

/* The same, for frames of any length: when the buffer is full and more data arrives, the
 * push says LODRIN_RECEIVER_BUFFER_FULL, and the caller gives the next buffer. */
void lodrin_receiver_init_streaming(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity);

/* The rest of the frame, or the next frame, goes into `buffer`, from its start. Call it
 * after LODRIN_RECEIVER_BUFFER_FULL (also from the interrupt that pushed), or between frames;
 * `buffer` may be the one just emptied. */
void lodrin_receiver_next_buffer(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity);

/* Back to waiting for a start byte, with `length`, `filled` and `skipped` at 0. */
void lodrin_receiver_reset(lodrin_receiver *receiver);

/* Takes one byte from the line. Short and bounded: fit for a UART interrupt. */
lodrin_receiver_status lodrin_receiver_push(lodrin_receiver *receiver, uint8_t byte);

/* Takes bytes from `data` until a push says anything but MORE or `size` bytes are used,
 * and says in `*used` how many it took, so that the caller can push the rest after
 * handling what it said. */
lodrin_receiver_status lodrin_receiver_push_block(lodrin_receiver *receiver, const uint8_t *data, size_t size,
                                                  size_t *used);

#ifdef __cplusplus
}
#endif

#endif
