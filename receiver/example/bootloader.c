/* The example bootloaders' common half (see bootloader.h). The UART interrupt decodes each
 * byte at once and fills one page buffer while the main loop programs the other into flash:
 * a frame of any length passes through two pages of RAM. Each frame gets one line:
 *   FRAME <length> <crc>    the image is stored; <crc> is the CRC-32 of the flash read back
 *   OVERFLOW <length>       the image is larger than the image area
 *   FRAMING_ERROR <length>  the frame broke after <length> bytes of data
 *   OVERRUN <length>        the UART lost bytes: the line was faster than the flash, with
 *                           no flow control to hold it back */
#include "bootloader.h"

#include "board.h" /* BOARD_PAGE_SIZE and BOARD_IMAGE_CAPACITY, in bytes */

/* What the interrupt hands the main loop: a page to program (`status` MORE), or the end of
 * a frame with its last page, which may be empty or missing. */
typedef struct {
  uint8_t *buffer;
  size_t count;
  uint32_t length;
  uint8_t status;
  uint8_t overrun;
} handoff;

/* Two slots hold the two pages; the rest hold frame ends, which noise can make many of.
 * A power of two, so that the indexes wrap for free. */
#define QUEUE_SIZE 8u

static uint8_t pages[2][BOARD_PAGE_SIZE];
static lodrin_receiver receiver;

/* Shared between the interrupt and the main loop, which touches them with interrupts off. */
static handoff queue[QUEUE_SIZE];
static volatile uint8_t queue_in, queue_out;
static uint8_t *volatile spare_page;  /* a page nobody uses, or null */
static uint8_t *filling_page;         /* the page the receiver fills, or null */
static volatile uint8_t needs_page;   /* the receiver has no page, and the image has room */
static volatile uint8_t paused;       /* receiving stopped until the main loop frees a page */
static volatile uint8_t overrun;      /* the UART lost bytes of this frame */

static void hand_over(lodrin_receiver_status status) {
  handoff *slot;
  const uint8_t used = (uint8_t)(queue_in - queue_out);
  /* A page is never dropped, and a frame end only when frame ends fill the queue. */
  if (filling_page == NULL && (status == LODRIN_RECEIVER_BUFFER_FULL || used >= QUEUE_SIZE - 2u)) return;
  slot = &queue[queue_in % QUEUE_SIZE];
  slot->buffer = filling_page;
  slot->count = filling_page != NULL ? receiver.filled : 0;
  slot->length = receiver.length;
  slot->status = (uint8_t)(status == LODRIN_RECEIVER_BUFFER_FULL ? LODRIN_RECEIVER_MORE : status);
  slot->overrun = overrun;
  queue_in = (uint8_t)(queue_in + 1u);
  filling_page = NULL;
}

/* The receiver never keeps a page the main loop owns: it gets the spare page, or none, and
 * then the main loop gives it the next page it frees. Without a page, a data byte that
 * arrives says BUFFER_FULL, and receiving pauses until a page comes. */
static void give_page(int image_has_room) {
  if (image_has_room && spare_page != NULL) {
    filling_page = spare_page;
    spare_page = NULL;
    lodrin_receiver_next_buffer(&receiver, filling_page, BOARD_PAGE_SIZE);
    needs_page = 0;
    return;
  }
  lodrin_receiver_next_buffer(&receiver, NULL, 0);
  needs_page = (uint8_t)image_has_room;
}

int bootloader_take_byte(uint8_t byte) {
  const lodrin_receiver_status status = lodrin_receiver_push(&receiver, byte);
  if (status == LODRIN_RECEIVER_MORE) return 1;
  hand_over(status);
  if (status == LODRIN_RECEIVER_BUFFER_FULL) {
    /* `length` counts the byte that waits; the image has room while the pages before it fit.
     * Past the image area, the rest of the frame is dropped, and it ends as an OVERFLOW. */
    give_page(receiver.length <= BOARD_IMAGE_CAPACITY);
    paused = needs_page;
    return !paused;
  }
  overrun = 0;
  give_page(1);
  /* The byte after a bad marker begins the next frame, and needs room at the next push. */
  paused = status == LODRIN_RECEIVER_FRAMING_ERROR && needs_page;
  return !paused;
}

void bootloader_bytes_lost(void) { overrun = 1; }

static void send_text(const char *text) {
  while (*text != '\0') board_send_byte((uint8_t)*text++);
}

static void send_decimal(uint32_t number) {
  char digits[11];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + number % 10u);
    number /= 10u;
  } while (number != 0);
  while (count > 0) board_send_byte((uint8_t)digits[--count]);
}

static void send_hex(uint32_t number) {
  int shift;
  for (shift = 28; shift >= 0; shift -= 4) board_send_byte((uint8_t)"0123456789abcdef"[(number >> shift) & 0xFu]);
}

/* CRC-32 as zlib computes it, a bit at a time: slow, but small, and it runs once a frame. */
static uint32_t image_crc(uint32_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  uint32_t offset;
  int bit;
  for (offset = 0; offset < length; offset++) {
    crc ^= board_read_image(offset);
    for (bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static void answer(const handoff *end) {
  if (end->overrun) {
    send_text("OVERRUN ");
  } else if (end->status == LODRIN_RECEIVER_FRAME) {
    send_text("FRAME ");
    send_decimal(end->length);
    send_text(" ");
    send_hex(image_crc(end->length));
    send_text("\n");
    return;
  } else if (end->status == LODRIN_RECEIVER_OVERFLOW) {
    send_text("OVERFLOW ");
  } else {
    send_text("FRAMING_ERROR ");
  }
  send_decimal(end->length);
  send_text("\n");
}

/* A page the main loop is done with goes straight to the receiver if it waits for one. */
static void release_page(uint8_t *page) {
  board_interrupts_off();
  if (needs_page) {
    filling_page = page;
    lodrin_receiver_next_buffer(&receiver, page, BOARD_PAGE_SIZE);
    needs_page = 0;
    if (paused) {
      paused = 0;
      board_resume_receiving();
    }
  } else {
    spare_page = page;
  }
  board_interrupts_on();
}

static handoff next_handoff(void) {
  handoff next;
  board_interrupts_off();
  while (queue_in == queue_out) {
    board_sleep_then_interrupts_on();
    board_interrupts_off();
  }
  next = queue[queue_out % QUEUE_SIZE];
  queue_out = (uint8_t)(queue_out + 1u);
  board_interrupts_on();
  return next;
}

void bootloader_run(void) {
  uint32_t offset = 0; /* where the next page of the current frame goes */
  board_interrupts_off();
  lodrin_receiver_init_streaming(&receiver, pages[0], BOARD_PAGE_SIZE);
  filling_page = pages[0];
  spare_page = pages[1];
  board_interrupts_on();
  for (;;) {
    const handoff next = next_handoff();
    if (next.buffer != NULL) {
      if (next.status != LODRIN_RECEIVER_FRAMING_ERROR && next.count > 0 && offset < BOARD_IMAGE_CAPACITY)
        board_program_page(offset, next.buffer, next.count);
      offset += next.count;
      release_page(next.buffer);
    }
    if (next.status != LODRIN_RECEIVER_MORE) {
      answer(&next);
      offset = 0;
    }
  }
}
