/* An example application for the ATmega328P example bootloader, linked at 0 as any Uno
 * program: a banner with the reset's cause (GPIOR0) that says whether the chip came as at
 * reset, then one line from a Timer1 interrupt, which reaches it only if the vectors are back
 * at 0. A 'W' on the UART makes the watchdog reset the chip, as an application that asks for
 * its bootloader's quick restart would. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/wdt.h>

/* Each byte waits for room after it is written rather than before: right after a write to
 * UCSR0A, simavr can show UDRE0 clear until a byte is sent, though the chip would not. */
static void send_text(const char *text) {
  for (; *text != '\0'; text++) {
    UDR0 = (uint8_t)*text;
    loop_until_bit_is_set(UCSR0A, UDRE0);
  }
}

static void send_hex_byte(uint8_t byte) {
  const char digits[3] = {"0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 0xFu], '\0'};
  send_text(digits);
}

ISR(TIMER1_COMPA_vect) {
  TCCR1B = 0;
  send_text("APPLICATION atmega328p timer interrupt\n");
}

/* UCSR0A at reset holds UDRE0 alone: no double speed, no transmit-complete flag left over.
 * UDRE0 itself is not asked: simavr clears it while the transmitter is off, the chip not. */
static int found_as_at_reset(void) {
  return (UCSR0A & (uint8_t)~_BV(UDRE0)) == 0 && UCSR0B == 0 && (MCUCR & _BV(IVSEL)) == 0 && (WDTCSR & (_BV(WDE) | _BV(WDIE))) == 0 && TCCR1B == 0 &&
         (SPMCSR & _BV(RWWSB)) == 0;
}

int main(void) {
  const uint8_t reset_cause = GPIOR0;
  const int as_at_reset = found_as_at_reset();
  UBRR0 = 16u; /* 117647 baud with U2X0, as the bootloader */
  UCSR0A = _BV(U2X0);
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
  UCSR0B = _BV(RXEN0) | _BV(TXEN0);
  send_text("APPLICATION atmega328p started, reset cause 0x");
  send_hex_byte(reset_cause);
  send_text(as_at_reset ? ", chip as at reset\n" : ", chip not as at reset\n");
  OCR1A = 1562u; /* 0.1 s at 16 MHz / 1024 */
  TIMSK1 = _BV(OCIE1A);
  TCCR1B = _BV(WGM12) | _BV(CS12) | _BV(CS10);
  sei();
  for (;;) {
    if (bit_is_set(UCSR0A, RXC0) && UDR0 == 'W') {
      wdt_enable(WDTO_15MS);
      for (;;) {
      }
    }
  }
}
