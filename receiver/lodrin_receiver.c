/* The frame decoder for the board (see lodrin_receiver.h). A frame is a start byte FF, the
 * data with each FF sent twice, then FF 23; the start byte stands outside that pair rule. */
#include "lodrin_receiver.h"

enum { marker = 0xFF, end_character = 0x23 };

/* Where in the frame the next byte falls. */
enum { waiting_for_start = 0, in_data = 1, after_marker = 2 };

void lodrin_receiver_reset(lodrin_receiver *receiver) {
  receiver->length = 0;
  receiver->skipped = 0;
  receiver->state = waiting_for_start;
}

void lodrin_receiver_init(lodrin_receiver *receiver, uint8_t *buffer, size_t capacity) {
  receiver->buffer = buffer;
  receiver->capacity = capacity;
  lodrin_receiver_reset(receiver);
}

/* Keeps the byte if there is room; counts it either way, so an overflow can say how long
 * the frame would have been. */
static void keep(lodrin_receiver *receiver, uint8_t byte) {
  if (receiver->length < receiver->capacity) receiver->buffer[receiver->length] = byte;
  receiver->length++;
}

lodrin_receiver_status lodrin_receiver_push(lodrin_receiver *receiver, uint8_t byte) {
  if (receiver->state == in_data) {
    if (byte == marker)
      receiver->state = after_marker;
    else
      keep(receiver, byte);
    return LODRIN_RECEIVER_MORE;
  }
  if (receiver->state == after_marker) {
    if (byte == marker) {
      receiver->state = in_data;
      keep(receiver, byte);
      return LODRIN_RECEIVER_MORE;
    }
    receiver->state = waiting_for_start;
    if (byte != end_character) return LODRIN_RECEIVER_FRAMING_ERROR;
    return receiver->length > receiver->capacity ? LODRIN_RECEIVER_OVERFLOW : LODRIN_RECEIVER_FRAME;
  }
  if (byte == marker) {
    receiver->state = in_data;
    receiver->length = 0;
  } else if (receiver->skipped != UINT16_MAX) {
    receiver->skipped++;
  }
  return LODRIN_RECEIVER_MORE;
}

/* Copies the run of plain data bytes at the start of `data` that fits the buffer, without
 * a call per byte: most of a frame is such runs. Returns how many it took. */
static size_t copy_plain_run(lodrin_receiver *receiver, const uint8_t *data, size_t size) {
  size_t taken = 0;
  size_t length = receiver->length;
  while (taken < size && data[taken] != marker && length < receiver->capacity) receiver->buffer[length++] = data[taken++];
  receiver->length = length;
  return taken;
}

lodrin_receiver_status lodrin_receiver_push_block(lodrin_receiver *receiver, const uint8_t *data, size_t size,
                                                  size_t *used) {
  size_t at = 0;
  lodrin_receiver_status status = LODRIN_RECEIVER_MORE;
  while (at < size && status == LODRIN_RECEIVER_MORE) {
    if (receiver->state == in_data) at += copy_plain_run(receiver, data + at, size - at);
    if (at < size) status = lodrin_receiver_push(receiver, data[at++]);
  }
  *used = at;
  return status;
}
