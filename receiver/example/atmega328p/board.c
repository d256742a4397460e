/* The example bootloader on an ATmega328P (Arduino Uno, 16 MHz): USART0 at 115200 baud, its
 * receive interrupt, and the flash through SPM. It runs from the boot section, with the
 * interrupt vectors moved there, so that the CPU goes on receiving while the image area is
 * erased and written (read-while-write). */
#include <avr/boot.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>

#include "board.h"
#include "bootloader.h"

/* 16 MHz / (8 * (16 + 1)) = 117647 baud with double speed: 2.1 % from 115200, as the Uno's
 * own boot loader runs it. */
#define UBRR_115200_DOUBLE_SPEED 16u

/* Each SPM command must follow its SPMCSR write within four cycles: no interrupt between. */
static void wait_for_spm(void) {
  sei();
  boot_spm_busy_wait();
}

void board_program_page(uint32_t offset, const uint8_t *data, size_t count) {
  const uint16_t page = (uint16_t)offset;
  uint16_t at;
  for (at = 0; at < BOARD_PAGE_SIZE; at += 2) {
    const uint8_t low = at < count ? data[at] : 0xFF;
    const uint8_t high = at + 1u < count ? data[at + 1u] : 0xFF;
    cli();
    boot_page_fill(page + at, (uint16_t)(low | (uint16_t)high << 8));
    sei();
  }
  cli();
  boot_page_erase(page);
  wait_for_spm();
  cli();
  boot_page_write(page);
  wait_for_spm();
  cli();
  boot_rww_enable();
  wait_for_spm();
}

uint8_t board_read_image(uint32_t offset) { return pgm_read_byte((uint16_t)offset); }

void board_send_byte(uint8_t byte) {
  loop_until_bit_is_set(UCSR0A, UDRE0);
  UDR0 = byte;
}

void board_pause_receiving(void) { UCSR0B &= (uint8_t)~_BV(RXCIE0); }
void board_resume_receiving(void) { UCSR0B |= _BV(RXCIE0); }
void board_interrupts_off(void) { cli(); }
void board_interrupts_on(void) { sei(); }

/* The instruction after SEI always runs before an interrupt, so none can come between the
 * last look at the queue and the sleep. */
void board_sleep_then_interrupts_on(void) {
  sleep_enable();
  sei();
  sleep_cpu();
  sleep_disable();
}

/* A data overrun (the two-byte FIFO was full) means bytes were lost. */
ISR(USART_RX_vect) {
  if (bit_is_set(UCSR0A, DOR0)) bootloader_bytes_lost();
  if (!bootloader_take_byte(UDR0)) board_pause_receiving();
}

int main(void) {
  /* IVSEL moves the vectors to the boot section; it takes IVCE first, within four cycles. */
  MCUCR = _BV(IVCE);
  MCUCR = _BV(IVSEL);
  UCSR0A = _BV(U2X0);
  UBRR0 = UBRR_115200_DOUBLE_SPEED;
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  UCSR0B = _BV(RXEN0) | _BV(TXEN0) | _BV(RXCIE0);
  bootloader_run();
  return 0;
}
