/* The frame decoder for the board (see lodrin_receiver.h). A frame is a start byte FF, the
 * data with each FF sent twice, then FF 23; the start byte stands outside that pair rule. */
#include "lodrin_receiver.h"

enum { marker = 0xFF, end_character = 0x23 };

/* Where in the frame the next byte falls. The two holding states keep one data byte in
 * `held` until the caller has had its say: after BUFFER_FULL (the byte that found no room)
 * and after FRAMING_ERROR (the first byte of the frame that begins there). They come last,
 * and lodrin_receiver_push relies on it: one comparison (state >= holding_next_byte) finds
 * both, which keeps a board's byte loop short. */
enum { waiting_for_start = 0, in_data = 1, after_marker = 2, holding_next_byte = 3, holding_first_byte = 4 };

enum { streaming = 1, dropped = 2 };

static void begin_frame(lodrin_receiver *receiver) {
  receiver->length = 0;
  receiver->filled = 0;
  receiver->flags &= streaming;
  receiver->state = in_data;
}

void lodrin_receiver_reset(lodrin_receiver *receiver) {
  begin_frame(receiver);
  receiver->skipped = 0;
  receiver->state = waiting_for_start;
}

void lodrin_receiver_init(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity) {
  receiver->buffer = buffer;
  receiver->capacity = capacity;
  receiver->flags = 0;
  lodrin_receiver_reset(receiver);
}

void lodrin_receiver_init_streaming(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity) {
  lodrin_receiver_init(receiver, buffer, capacity);
  receiver->flags = streaming;
}

/* Stores a data byte already counted in `length`, where there is room. */
static void store(lodrin_receiver *receiver, uint8_t byte) {
  if (receiver->filled < receiver->capacity)
    receiver->buffer[receiver->filled++] = byte;
  else
    receiver->flags |= dropped;
}

/* Puts the held byte where it belongs, at the next push, once the caller has seen the last
 * status: into the buffer it gave, or, when it gave none, the current one (or nowhere, if
 * that is full). */
static void place_held_byte(lodrin_receiver *receiver) {
  if (receiver->state == holding_first_byte) {
    begin_frame(receiver);
    receiver->length = 1;
  }
  receiver->state = in_data;
  store(receiver, receiver->held);
}

void lodrin_receiver_next_buffer(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity) {
  receiver->buffer = buffer;
  receiver->capacity = capacity;
  receiver->filled = 0;
}

/* Counts a data byte and stores it; a streaming receiver with a full buffer holds it and
 * asks for the next buffer instead. A frame longer than `length` can count is an overflow,
 * so that a length never wraps, whatever the width of size_t. */
static lodrin_receiver_status keep(lodrin_receiver *receiver, uint8_t byte) {
  if (receiver->length == UINT32_MAX) {
    receiver->flags |= dropped;
    return LODRIN_RECEIVER_MORE;
  }
  receiver->length++;
  if (receiver->filled == receiver->capacity && (receiver->flags & streaming)) {
    receiver->held = byte;
    receiver->state = holding_next_byte;
    return LODRIN_RECEIVER_BUFFER_FULL;
  }
  store(receiver, byte);
  return LODRIN_RECEIVER_MORE;
}

/* The byte after a marker: a stuffed marker, the end of the frame, or proof that the frame
 * broke. In the last case the marker may well have been a start byte (a frame that began
 * after noise or after a sender was cut off), so a new frame begins with that byte: this is
 * what brings the receiver back in step with the sender. */
static lodrin_receiver_status after_pair_marker(lodrin_receiver *receiver, uint8_t byte) {
  if (byte == marker) {
    receiver->state = in_data;
    return keep(receiver, byte);
  }
  if (byte == end_character) {
    receiver->state = waiting_for_start;
    return (receiver->flags & dropped) ? LODRIN_RECEIVER_OVERFLOW : LODRIN_RECEIVER_FRAME;
  }
  receiver->held = byte;
  receiver->state = holding_first_byte;
  return LODRIN_RECEIVER_FRAMING_ERROR;
}

lodrin_receiver_status lodrin_receiver_push(lodrin_receiver *receiver, uint8_t byte) {
  if (receiver->state >= holding_next_byte) place_held_byte(receiver);
  if (receiver->state == in_data) {
    if (byte != marker) return keep(receiver, byte);
    receiver->state = after_marker;
    return LODRIN_RECEIVER_MORE;
  }
  if (receiver->state == after_marker) return after_pair_marker(receiver, byte);
  if (byte == marker)
    begin_frame(receiver);
  else if (receiver->skipped != UINT16_MAX)
    receiver->skipped++;
  return LODRIN_RECEIVER_MORE;
}

/* Copying runs of plain data bytes without a call per byte about doubles the block push's
 * speed on a computer, and costs about 90 bytes of code: a build for size (-Os, as firmware
 * is built) leaves it out, and the block push then goes a byte at a time. */
#ifndef LODRIN_RECEIVER_COPY_RUNS
#ifdef __OPTIMIZE_SIZE__
#define LODRIN_RECEIVER_COPY_RUNS 0
#else
#define LODRIN_RECEIVER_COPY_RUNS 1
#endif
#endif

#if LODRIN_RECEIVER_COPY_RUNS
/* Copies the run of plain data bytes at the start of `data` that fits the buffer and the
 * count, without a call per byte: most of a frame is such runs. Returns how many it took. */
static size_t copy_plain_run(lodrin_receiver *receiver, const uint8_t *data, size_t size) {
  const uint32_t countable = UINT32_MAX - receiver->length;
  size_t limit = receiver->capacity - receiver->filled;
  size_t taken = 0;
  uint8_t *to;
  if (limit > size) limit = size;
  if (limit > countable) limit = countable;
  if (limit == 0) return 0; /* and `buffer` may be null */
  to = receiver->buffer + receiver->filled;
  while (taken < limit && data[taken] != marker) {
    to[taken] = data[taken];
    taken++;
  }
  receiver->filled += taken;
  receiver->length += (uint32_t)taken;
  return taken;
}
#endif

lodrin_receiver_status lodrin_receiver_push_block(lodrin_receiver *receiver, const uint8_t *data, size_t size,
                                                  size_t *used) {
  size_t at = 0;
  lodrin_receiver_status status = LODRIN_RECEIVER_MORE;
  while (at < size && status == LODRIN_RECEIVER_MORE) {
#if LODRIN_RECEIVER_COPY_RUNS
    if (receiver->state == in_data) at += copy_plain_run(receiver, data + at, size - at);
#endif
    if (at < size) status = lodrin_receiver_push(receiver, data[at++]);
  }
  *used = at;
  return status;
}
