/* The example bootloader on an ATmega328P (Arduino Uno, 16 MHz), whole in the 2 KiB boot
 * section: the frames, answers and proof of the common bootloader (bootloader.c, which the
 * nRF51 runs), in fewer bytes, with its record in EEPROM. It polls USART0 at 115200 baud
 * instead of taking its interrupt, and every wait polls, the flash's included; it decodes the
 * frame itself, as lodrin_receiver does, straight into the page slots where the bytes go. */
#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>

#include "board_layout.h"
#include "lodrin_proof.h"

/* 16 MHz / (8 * (16 + 1)) = 117647 baud with double speed: 2.1 % from 115200, as the Uno's
 * own boot loader runs it. */
#define UBRR_115200_DOUBLE_SPEED 16u
/* Timer1 at 16 MHz / 1024 counts 15625 a second: the window at reset is 0.5 s, the time
 * from this many counts before its overflow. */
#define WINDOW_TICKS 7812u
#define IMAGE_PAGES (BOARD_IMAGE_CAPACITY / BOARD_PAGE_SIZE)
#define HELD_PAGE (BOARD_HELD_FROM / BOARD_PAGE_SIZE)
#define MARKER 0xFFu
#define END_CHARACTER 0x23u

/* The start at 0x7800, where BOOTRST sends the reset: no vector table, since nothing here
 * takes an interrupt, only a jump over the constants to the start-up's steps, which the
 * linker lays out in order from .init0 to .init9. */
__attribute__((naked, used, section(".vectors"))) static void start(void) { __asm__ volatile("rjmp start_up"); }

__attribute__((naked, used, section(".init0"))) void start_up(void) { __asm__ volatile("clr __zero_reg__"); }

/* MCUSR as it was at reset goes to GPIOR0, for the window and for the application, which
 * finds it there. A watchdog that reset the chip is still on, at its shortest time, 16 ms,
 * and only clearing WDRF lets it be turned off. With the WDTON fuse programmed nothing turns
 * it off: every wait polls, and the poll resets it. */
__attribute__((naked, used, section(".init3"))) static void stop_the_watchdog(void) {
  GPIOR0 = MCUSR;
  MCUSR = 0;
  WDTCSR = _BV(WDCE) | _BV(WDE); /* then, within four cycles, the watchdog off */
  WDTCSR = 0;
}

__attribute__((naked, used, section(".init9"))) static void go_to_main(void) { __asm__ volatile("rjmp main"); }

/* Page p of a frame's image goes into slots[p % BOARD_PAGE_SLOTS]. A page below HELD_PAGE
 * is written while the next ones arrive, and its slot comes free; a page from HELD_PAGE on
 * waits in its slot for the frame's end. */
static uint8_t slots[BOARD_PAGE_SLOTS][BOARD_PAGE_SIZE];

/* The frame as decoded so far, all 0 at its start. */
typedef struct {
  uint32_t length;     /* data bytes, the mark's included; stops at 4294967295 */
  uint8_t matched;     /* leading bytes equal to the new-image mark's */
  uint8_t mark_failed; /* a byte of the mark was not the mark's */
  uint8_t page_fill;   /* bytes in the image's page that is filling */
  uint8_t filled;      /* the image's whole pages */
  uint8_t written;     /* the image's pages in flash */
} frame_state;

/* The record's bytes, as the chip's words are: little-endian. */
typedef union {
  uint8_t bytes[4];
  uint16_t words[2]; /* the length, and its complement */
} record;

enum { waiting_for_start, in_data, after_marker };
static struct {
  frame_state frame;
  uint8_t state;
  uint8_t overrun;     /* the USART lost bytes of this frame */
  uint8_t frame_ended; /* the USART keeps the bytes after it until it is answered */
  uint8_t end_status;  /* ended_well or ended_broken */
  uint8_t next_first;  /* after a framing error: the next frame's first data byte */
  uint8_t frame_begun; /* a new image came since reset: stay, and take frames */
  record record;       /* as read or to be written */
  /* Outside the frame's state, so that the next frame may begin while the last is checked:
   * its first page starts them again. */
  uint16_t read;       /* the stored image's bytes read back so far */
  uint32_t read_crc;   /* their CRC-32, finished (0 for none) */
} all;

/* All of the state through one pointer, which the compiler is not let see is constant: each
 * function then reaches a field in 2 bytes of code from the pointer, where an address takes
 * 4. */
static inline __typeof__(all) *here(void) {
  __typeof__(all) *pointer = &all;
  __asm__("" : "+r"(pointer));
  return pointer;
}
#define the (*here())
enum { ended_well = 1, ended_broken = 2 };

static uint8_t is_new_image(void) { return the.frame.matched == LODRIN_NEW_IMAGE_MARK_SIZE; }

/* Page `page`'s slot: page % BOARD_PAGE_SLOTS, without a division routine. */
static uint8_t *slot_of(uint8_t page) {
  while (page >= BOARD_PAGE_SLOTS) page = (uint8_t)(page - BOARD_PAGE_SLOTS);
  return slots[page];
}

/* A page whose slot is not yet free goes over the page there, and the frame is answered
 * OVERRUN, as when the USART loses bytes: pages arrive in 10.9 ms and are written in 9, and
 * the slots are there for the first page's wait and the pages held for the frame's end. */
static void take_data(uint8_t byte) {
  __typeof__(all) *const my = here();
  if (my->frame.matched == LODRIN_NEW_IMAGE_MARK_SIZE) {
    if (my->frame.filled < IMAGE_PAGES) {
      if (my->frame.filled >= (uint8_t)(my->frame.written + BOARD_PAGE_SLOTS)) my->overrun = 1;
      slot_of(my->frame.filled)[my->frame.page_fill] = byte;
      if (++my->frame.page_fill == BOARD_PAGE_SIZE) {
        my->frame.page_fill = 0;
        my->frame.filled++;
      }
    }
  } else if (!my->frame.mark_failed && byte == lodrin_new_image_mark[my->frame.matched]) {
    if (++my->frame.matched == LODRIN_NEW_IMAGE_MARK_SIZE) my->frame_begun = 1;
  } else {
    my->frame.mark_failed = 1;
  }
  if (my->frame.length != UINT32_MAX) my->frame.length++;
}

static void begin_frame(void) {
  __typeof__(all) *const my = here();
  uint8_t *at;
  for (at = (uint8_t *)&my->frame; at < (uint8_t *)(&my->frame + 1); at++) *at = 0;
  my->state = in_data;
}

static void end_frame_with(uint8_t status) {
  __typeof__(all) *const my = here();
  my->state = waiting_for_start;
  my->end_status = status;
  my->frame_ended = 1;
}

/* The decoder: a start byte FF, the data with each FF sent twice, then FF 23. A marker
 * followed by anything else broke the frame, and was most likely the start of the next:
 * that byte begins it. */
static void take_byte(uint8_t byte) {
  __typeof__(all) *const my = here();
  if (my->state == in_data) {
    if (byte == MARKER) my->state = after_marker;
    else take_data(byte);
  } else if (my->state == after_marker) {
    my->state = in_data;
    if (byte == MARKER) take_data(byte);
    else if (byte == END_CHARACTER) end_frame_with(ended_well);
    else my->next_first = byte, end_frame_with(ended_broken);
  } else if (byte == MARKER) {
    begin_frame();
  }
}

static void poll(void) {
  uint8_t status;
  wdt_reset();
  if (the.frame_ended) return;
  status = UCSR0A;
  if (!(status & _BV(RXC0))) return;
  if (status & _BV(DOR0)) the.overrun = 1;
  take_byte(UDR0);
}

/* The flash's erase and write take 4.5 ms each, and the CPU runs on meanwhile below 0x7000.
 * So does an EEPROM write, which SPM must wait for, and which waits for SPM. */
static void wait_for_flash(void) {
  while ((SPMCSR & _BV(SELFPRGEN)) || (EECR & _BV(EEPE))) poll();
}

static void program_page(uint16_t offset, const uint8_t *data) {
  uint8_t at;
  wait_for_flash();
  boot_page_erase(offset);
  wait_for_flash();
  for (at = 0; at < BOARD_PAGE_SIZE; at = (uint8_t)(at + 2u))
    boot_page_fill(offset + at, (uint16_t)(data[at] | (uint16_t)data[at + 1u] << 8));
  boot_page_write(offset);
  wait_for_flash();
  boot_rww_enable();
  wait_for_flash();
}

/* Not while a write goes on. */
static uint8_t eeprom_read(uint16_t address) {
  wait_for_flash();
  EEAR = address;
  EECR |= _BV(EERE);
  return EEDR;
}

/* EEPE must follow EEMPE within four cycles: nothing here takes an interrupt between. */
static void eeprom_write(uint16_t address, uint8_t value) {
  wait_for_flash();
  EEAR = address;
  EEDR = value;
  EECR = _BV(EEMPE);
  EECR |= _BV(EEPE);
}

/* The record's length, or 0 without a whole record. */
static uint16_t recorded_length(void) {
  record *const read = &the.record;
  uint8_t at;
  for (at = 0; at < 4u; at++) read->bytes[at] = eeprom_read(BOARD_RECORD_ADDRESS + at);
  return read->words[1] == (uint16_t)~read->words[0] && read->words[0] <= BOARD_IMAGE_CAPACITY ? read->words[0] : 0;
}

static void forget_record(void) {
  if (recorded_length() != 0) eeprom_write(BOARD_RECORD_ADDRESS + 3u, 0);
}

/* Says whether the record reads back. */
static uint8_t record_image(uint16_t stored) {
  record *const written = &the.record;
  uint8_t at;
  written->words[0] = stored;
  written->words[1] = (uint16_t)~stored;
  for (at = 0; at < 4u; at++) eeprom_write(BOARD_RECORD_ADDRESS + at, written->bytes[at]);
  wait_for_flash();
  return recorded_length() == stored;
}

/* A page's bytes past `count`, the image's end, are left erased. */
static void write_page(uint8_t count) {
  __typeof__(all) *const my = here();
  uint8_t *const page = slot_of(my->frame.written);
  for (; count < BOARD_PAGE_SIZE; count++) page[count] = 0xFF;
  if (my->frame.written == 0) my->read = 0, my->read_crc = 0;
  forget_record();
  program_page((uint16_t)(my->frame.written * BOARD_PAGE_SIZE), page);
  my->frame.written++;
}

/* Each page is read back once written, while the next arrives, and a proof's length
 * behind: the answer then comes as soon as the last page is stored, where reading 16 KiB
 * back would cost the line 10 %. */
__attribute__((noinline)) static void read_back_to(uint16_t end) {
  __typeof__(all) *const my = here();
  while (my->read < end) {
    my->read_crc = ~lodrin_crc32_add(~my->read_crc, pgm_read_byte(my->read++));
    poll();
  }
}

/* Reads the stored image back, on from what the frame's pages have read: its CRC-32 for
 * the answer, and what its proof says. Those pages read no further than the proof, since
 * they are whole and the image's end is never before theirs. */
static lodrin_proof_verdict check_stored(uint16_t stored) {
  __typeof__(all) *const my = here();
  /* The last slot is free by now: a frame's pages are all written before it is checked, and
   * one that begins during the check at reset has not reached it. */
  uint8_t *const trailer = slots[BOARD_PAGE_SLOTS - 1u];
  const uint16_t proven = stored >= LODRIN_PROOF_SIZE ? stored - LODRIN_PROOF_SIZE : 0;
  uint32_t proven_crc;
  uint8_t at;
  read_back_to(proven);
  proven_crc = my->read_crc;
  read_back_to(stored);
  if (stored < LODRIN_PROOF_SIZE) return LODRIN_PROOF_MISSING;
  for (at = 0; at < LODRIN_PROOF_SIZE; at++) trailer[at] = pgm_read_byte(proven + at);
  return lodrin_proof_check(trailer, proven, proven_crc);
}

static void send_byte(uint8_t byte) {
  while (bit_is_clear(UCSR0A, UDRE0)) poll();
  UCSR0A = _BV(U2X0) | _BV(TXC0);
  UDR0 = byte;
}

static void send_text(const char *text) {
  char c;
  while ((c = (char)pgm_read_byte(text++)) != '\0') send_byte((uint8_t)c);
}

/* Each digit comes of a division by ten a bit at a time, the quotient shifting into
 * `number` as the dividend shifts out: shorter than a division routine or a table. */
static void send_decimal(uint32_t number) {
  char digits[10];
  uint8_t count = 0;
  do {
    uint8_t bit, remainder = 0;
    for (bit = 32; bit > 0; bit--) {
      remainder = (uint8_t)(remainder << 1);
      if (number & 0x80000000u) remainder |= 1u;
      number <<= 1;
      if (remainder >= 10u) {
        remainder = (uint8_t)(remainder - 10u);
        number++;
      }
    }
    digits[count++] = (char)('0' + remainder);
  } while (number != 0);
  while (count > 0) send_byte((uint8_t)digits[--count]);
}

static void send_hex(uint32_t number) {
  uint8_t at;
  for (at = 0; at < 8u; at++, number <<= 4) {
    const uint8_t digit = (uint8_t)(number >> 28);
    send_byte((uint8_t)(digit < 10u ? '0' + digit : 'a' - 10 + digit));
  }
}

static const char frame_text[] PROGMEM = "FRAME ";
static const char starting[] PROGMEM = " STARTING\n";
static const char no_proof[] PROGMEM = " NO_PROOF\n";
static const char wrong_length[] PROGMEM = " WRONG_LENGTH\n";
static const char wrong_crc[] PROGMEM = " WRONG_CRC\n";
static const char not_recorded[] PROGMEM = " NOT_RECORDED\n";
static const char overrun_text[] PROGMEM = "OVERRUN ";
static const char framing_error[] PROGMEM = "FRAMING_ERROR ";
static const char no_mark[] PROGMEM = "NO_MARK ";
static const char erased[] PROGMEM = "ERASED ";
static const char overflow[] PROGMEM = "OVERFLOW ";
static const char *const verdicts[] PROGMEM = {starting, no_proof, wrong_length, wrong_crc};

/* Takes the next frame from its start: after a framing error, with its first byte. */
static void take_next_frame(void) {
  __typeof__(all) *const my = here();
  my->overrun = 0;
  my->frame_ended = 0;
  if (my->end_status == ended_broken) {
    begin_frame();
    take_data(my->next_first);
  }
}

/* The pages not yet written, the held ones among them, go to flash now that the line is
 * quiet; then the proof decides whether the image is recorded and starts, while the next
 * frame may begin. */
static uint8_t answer_stored(uint16_t stored) {
  __typeof__(all) *const my = here();
  lodrin_proof_verdict verdict;
  uint8_t recorded;
  while (my->frame.written < my->frame.filled) write_page(BOARD_PAGE_SIZE);
  if (my->frame.page_fill > 0) write_page(my->frame.page_fill);
  take_next_frame();
  verdict = check_stored(stored);
  recorded = verdict == LODRIN_PROOF_GOOD && record_image(stored);
  send_text(frame_text);
  send_decimal(stored);
  send_byte(' ');
  send_hex(my->read_crc);
  send_text(verdict == LODRIN_PROOF_GOOD && !recorded ? not_recorded
                                                       : (const char *)pgm_read_word(&verdicts[verdict]));
  return recorded;
}

/* USART0 and Timer1 as at reset, the image area readable (RWW), the watchdog off since
 * reset, and the reset's cause in GPIOR0 since then. UCSR0A's reset value is UDRE0 alone:
 * double speed off, and TXC0, set by the last byte sent, cleared by writing it one. UCSR0C
 * was never changed from its reset value, 8N1. The last byte is let go first, for two byte
 * times at most (none was sent since reset). */
static void start_application(void) {
  uint16_t waited;
  for (waited = 0; waited < 1000u && bit_is_clear(UCSR0A, TXC0); waited++) {
  }
  UCSR0B = 0;
  UCSR0A = _BV(TXC0);
  UBRR0L = 0;
  TCCR1B = 0;
  TCNT1 = 0;
  TIFR1 = _BV(ICF1) | _BV(OCF1B) | _BV(OCF1A) | _BV(TOV1);
  __asm__ volatile("jmp 0");
}

/* One line for each frame, as the common bootloader gives it, while the next frame may
 * begin: for a stored image, once its last pages are written. An erase request (the mark
 * alone) only forgets the record: pages below 0x7000 erase as they are written, and the held
 * ones once the line is quiet. */
static void end_frame(void) {
  __typeof__(all) *const my = here();
  uint32_t image_length = my->frame.length;
  const char *word;
  if (is_new_image()) image_length -= LODRIN_NEW_IMAGE_MARK_SIZE;
  if (my->overrun) {
    word = overrun_text;
  } else if (my->end_status == ended_broken) {
    word = framing_error;
  } else if (!is_new_image()) {
    word = no_mark;
  } else if (image_length > BOARD_IMAGE_CAPACITY) {
    word = overflow;
  } else if (image_length == 0) {
    forget_record();
    word = erased;
  } else {
    if (answer_stored((uint16_t)image_length)) start_application();
    return;
  }
  take_next_frame();
  send_text(word);
  send_decimal(image_length);
  send_byte('\n');
}

/* With a good record, waits out the window for a new image's frame, answering the frames
 * that are not one, then checks the image's proof; after a watchdog reset the application
 * asked for, at once. Bytes that come during the check begin a frame as ever, and a new
 * image's keeps the bootloader. */
static uint8_t window_passes_without_a_frame(void) {
  __typeof__(all) *const my = here();
  if (recorded_length() == 0) return 0;
  TCCR1B = _BV(CS12) | _BV(CS10);
  TCNT1 = (uint16_t)(0x10000ul - WINDOW_TICKS);
  while (!my->frame_begun && bit_is_clear(TIFR1, TOV1) && bit_is_clear(GPIOR0, WDRF)) {
    poll();
    if (my->frame_ended) end_frame();
  }
  TCCR1B = 0;
  return !my->frame_begun && check_stored(recorded_length()) == LODRIN_PROOF_GOOD && !my->frame_begun;
}

__attribute__((used)) int main(void) {
  __typeof__(all) *const my = here();
  UCSR0A = _BV(U2X0);
  UBRR0L = UBRR_115200_DOUBLE_SPEED;
  UCSR0B = _BV(RXEN0) | _BV(TXEN0);
  if (window_passes_without_a_frame()) start_application();
  for (;;) {
    poll();
    if (my->frame.written < HELD_PAGE && my->frame.written < my->frame.filled) {
      write_page(BOARD_PAGE_SIZE);
      read_back_to((uint16_t)(my->frame.written * BOARD_PAGE_SIZE - LODRIN_PROOF_SIZE));
    } else if (my->frame_ended) {
      end_frame();
    }
  }
}
