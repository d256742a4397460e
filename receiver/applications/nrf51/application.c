/* An example application for the nRF51 example bootloader, linked for the image area: a
 * banner that says whether the chip came as at reset, then one line from a TIMER0 interrupt,
 * which reaches it only through the bootloader's relay. Its vector table and start-up are
 * here too; see application.ld. */
#include <stdint.h>

#define REGISTER(address) (*(volatile uint32_t *)(address))

#define UART0 0x40002000u
#define UART_STARTTX REGISTER(UART0 + 0x008)
#define UART_TXDRDY REGISTER(UART0 + 0x11C)
#define UART_INTENSET REGISTER(UART0 + 0x304)
#define UART_ENABLE REGISTER(UART0 + 0x500)
#define UART_PSELTXD REGISTER(UART0 + 0x50C)
#define UART_PSELRXD REGISTER(UART0 + 0x514)
#define UART_TXD REGISTER(UART0 + 0x51C)
#define UART_BAUDRATE REGISTER(UART0 + 0x524)

#define TIMER0 0x40008000u
#define TIMER_START REGISTER(TIMER0 + 0x000)
#define TIMER_STOP REGISTER(TIMER0 + 0x004)
#define TIMER_COMPARE0 REGISTER(TIMER0 + 0x140)
#define TIMER_INTENSET REGISTER(TIMER0 + 0x304)
#define TIMER_BITMODE REGISTER(TIMER0 + 0x508)
#define TIMER_PRESCALER REGISTER(TIMER0 + 0x510)
#define TIMER_CC0 REGISTER(TIMER0 + 0x540)

#define NVIC_ISER REGISTER(0xE000E100u)
#define TIMER0_IRQ 8u

extern uint32_t __data_load__, __data_start__, __data_end__, __bss_start__, __bss_end__, __stack_top__;

static void send_text(const char *text) {
  for (; *text != '\0'; text++) {
    UART_TXDRDY = 0;
    UART_TXD = (uint8_t)*text;
    while (UART_TXDRDY == 0) {
    }
  }
}

void TIMER0_IRQHandler(void) {
  TIMER_COMPARE0 = 0;
  TIMER_STOP = 1;
  send_text("APPLICATION nrf51 timer interrupt\n");
}

static int found_as_at_reset(void) {
  return UART_ENABLE == 0 && UART_INTENSET == 0 && TIMER_INTENSET == 0 && NVIC_ISER == 0;
}

static void run(void) {
  const int as_at_reset = found_as_at_reset();
  UART_PSELTXD = 24u;
  UART_PSELRXD = 25u;
  UART_BAUDRATE = 0x01D7E000u; /* 115200 */
  UART_ENABLE = 4u;
  UART_STARTTX = 1;
  send_text(as_at_reset ? "APPLICATION nrf51 started, chip as at reset\n" : "APPLICATION nrf51 started, chip not as at reset\n");
  TIMER_BITMODE = 3u;   /* 32 bits */
  TIMER_PRESCALER = 4u; /* 1 MHz */
  TIMER_CC0 = 100000u;  /* 0.1 s */
  TIMER_INTENSET = 1u << 16;
  NVIC_ISER = 1u << TIMER0_IRQ;
  TIMER_START = 1;
  for (;;) __asm__ volatile("wfi");
}

static void reset(void) {
  const uint32_t *from = &__data_load__;
  uint32_t *to;
  for (to = &__data_start__; to < &__data_end__;) *to++ = *from++;
  for (to = &__bss_start__; to < &__bss_end__;) *to++ = 0;
  run();
}

static void stop_here(void) {
  for (;;) {
  }
}

/* The stack pointer and reset handler the bootloader starts it with, 14 system entries, and
 * the 32 interrupts, TIMER0 being interrupt 8. */
#define STOP4 stop_here, stop_here, stop_here, stop_here
__attribute__((section(".vectors"), used)) static const struct {
  const void *stack_top;
  void (*handlers[47])(void);
} vectors = {&__stack_top__,
             {reset, STOP4, STOP4, STOP4, stop_here, stop_here, /* the system's 14 */
              STOP4, stop_here, stop_here, stop_here, stop_here, TIMER0_IRQHandler, STOP4, STOP4, STOP4, STOP4, STOP4,
              stop_here, stop_here, stop_here}};
