/* The example bootloader on an ATmega328P (Arduino Uno, 16 MHz): USART0 at 115200 baud, its
 * receive interrupt, the flash through SPM, Timer1 for the wait at reset, and the hand-over to
 * the application. It runs from the boot section, with the interrupt vectors moved there, so
 * that the CPU goes on receiving while the image area is erased and written (read-while-write). */
#include <avr/boot.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>
#include <avr/wdt.h>
#include <util/delay.h>

#include "board_layout.h"
#include "board.h"
#include "bootloader.h"

/* 16 MHz / (8 * (16 + 1)) = 117647 baud with double speed: 2.1 % from 115200, as the Uno's
 * own boot loader runs it. */
#define UBRR_115200_DOUBLE_SPEED 16u

/* Timer1 at 16 MHz / 1024 counts 15625 a second: the window at reset is 0.5 s. */
#define WINDOW_TICKS 7812u

/* MCUSR as it was at reset, for the window and for the application, which finds it in
 * GPIOR0. Outside .bss, which the C start-up clears after it is read. */
static uint8_t reset_cause __attribute__((section(".noinit")));

/* Runs before the C start-up (.init3): a watchdog that reset the chip is still on, at its
 * shortest time, 16 ms, and only clearing WDRF lets it be turned off. With the WDTON fuse
 * programmed nothing turns it off: board_keep_alive resets it, and the waits spin. */
__attribute__((naked, used, section(".init3"))) static void stop_the_watchdog(void) {
  reset_cause = MCUSR;
  MCUSR = 0;
  wdt_disable();
}

/* Each SPM command must follow its SPMCSR write within four cycles: no interrupt between. */
static void wait_for_spm(void) {
  sei();
  boot_spm_busy_wait();
}

/* The erase and the write take up to 4.5 ms each; the CPU runs on in the boot section
 * meanwhile, and the UART's interrupt with it. A page with nothing to write (the record,
 * forgotten) is only erased. */
void board_program_page(uint32_t offset, const uint8_t *data, size_t count) {
  const uint16_t page = (uint16_t)offset;
  uint16_t at;
  cli();
  boot_page_erase(page);
  wait_for_spm();
  if (count > 0) {
    for (at = 0; at < BOARD_PAGE_SIZE; at += 2) {
      const uint8_t low = at < count ? data[at] : 0xFF;
      const uint8_t high = at + 1u < count ? data[at + 1u] : 0xFF;
      cli();
      boot_page_fill(page + at, (uint16_t)(low | (uint16_t)high << 8));
      sei();
    }
    cli();
    boot_page_write(page);
    wait_for_spm();
  }
  cli();
  boot_rww_enable();
  wait_for_spm();
}

uint8_t board_read_image(uint32_t offset) { return pgm_read_byte((uint16_t)offset); }

/* TXC0 is cleared before each byte, so that it is set once the last byte has left: what the
 * hand-over waits for. */
void board_send_byte(uint8_t byte) {
  loop_until_bit_is_set(UCSR0A, UDRE0);
  UCSR0A = _BV(U2X0) | _BV(TXC0);
  UDR0 = byte;
}

/* Bounded, for the case where no byte was sent since reset: two byte times. */
static void wait_until_sent(void) {
  uint8_t waited;
  for (waited = 0; waited < 200u && bit_is_clear(UCSR0A, TXC0); waited++) _delay_us(1);
}

void board_pause_receiving(void) { UCSR0B &= (uint8_t)~_BV(RXCIE0); }
void board_resume_receiving(void) { UCSR0B |= _BV(RXCIE0); }
void board_interrupts_off(void) { cli(); }
/* The chip runs one instruction after SEI before a waiting interrupt; the NOP is that one, so
 * that a loop that turns interrupts off again at once (the window's) still lets the UART's
 * interrupt in. simavr, which takes it one instruction later than the chip, needs it. */
void board_interrupts_on(void) {
  sei();
  __asm__ volatile("nop");
}

/* The instruction after SEI always runs before an interrupt, so none can come between the
 * last look at the queue and the sleep. */
void board_sleep_then_interrupts_on(void) {
  /* A watchdog that runs (WDTON) would end the sleep with a reset: spin instead. */
  if (bit_is_set(WDTCSR, WDE)) {
    wdt_reset();
    sei();
    return;
  }
  sleep_enable();
  sei();
  sleep_cpu();
  sleep_disable();
}

void board_keep_alive(void) { wdt_reset(); }

void board_window_start(void) {
  OCR1A = WINDOW_TICKS;
  TIFR1 = _BV(OCF1A);
  TCCR1B = _BV(CS12) | _BV(CS10);
}

/* After a watchdog reset, a good image starts at once: the application asked for it. */
int board_window_over(void) { return bit_is_set(TIFR1, OCF1A) || (reset_cause & _BV(WDRF)) != 0; }

void board_window_end(void) { TCCR1B = 0; }

/* USART0 and Timer1 as at reset, the vectors back at 0 and the image area readable
 * (RWW), the watchdog off since reset, and the reset's cause in GPIOR0. UCSR0A's reset
 * value is UDRE0 alone: double speed off, and TXC0, set by the last byte sent, cleared by
 * writing it one. */
void board_start_application(void) {
  wait_until_sent();
  UCSR0B = 0;
  UCSR0A = _BV(TXC0);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  UBRR0 = 0;
  TCCR1B = 0;
  TCNT1 = 0;
  OCR1A = 0;
  TIFR1 = _BV(ICF1) | _BV(OCF1B) | _BV(OCF1A) | _BV(TOV1);
  boot_rww_enable_safe();
  MCUCR = _BV(IVCE);
  MCUCR = 0;
  GPIOR0 = reset_cause;
  __asm__ volatile("jmp 0");
  for (;;) {
  }
}

/* A data overrun (the two-byte FIFO was full) means bytes were lost. A framing error (FE0: a
 * low stop bit, as a BREAK or noise makes) still delivers its byte, which the frame's own
 * checks judge, as on the nRF51: it is not a loss. */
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
