/* Start-up for the nRF51 example bootloader: the vector table at address 0, a reset handler
 * that sets up RAM as C expects before main, and the relay that hands every interrupt to the
 * application's own vector table once the bootloader has started it (the Cortex-M0 has no
 * VTOR to move the table). While the bootloader runs, every interrupt but UART0's stops in an
 * endless loop, where a debugger finds it. */
#include <stdint.h>

#include "board_layout.h"

extern uint32_t __data_load__, __data_start__, __data_end__, __bss_start__, __bss_end__, __stack_top__;
int main(void);
void UART0_IRQHandler(void);
void relay_interrupt(void);

static void stop_here(void) {
  for (;;) {
  }
}

static void reset(void) {
  const uint32_t *from = &__data_load__;
  uint32_t *to;
  BOARD_RELAY_WORD = 0;
  for (to = &__data_start__; to < &__data_end__;) *to++ = *from++;
  for (to = &__bss_start__; to < &__bss_end__;) *to++ = 0;
  main();
  stop_here();
}

/* The bootloader's own handlers, by exception number: UART0 is interrupt 2, exception 18. */
__attribute__((used)) void (*const own_handlers[48])(void) = {
    0, 0, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here,
    stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, UART0_IRQHandler, stop_here, stop_here,
    stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here,
    stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here,
    stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here};

/* Takes the handler for the exception being served (IPSR) from the application's table at
 * the start of the image area, or from the bootloader's own, and branches to it. Naked, so
 * that it touches only r0-r3, which the CPU saved on entry, and leaves LR alone: LR holds the
 * value that returns from the exception, so the handler returns straight to the interrupted
 * code. */
__attribute__((naked)) void relay_interrupt(void) {
  /* GCC hands Thumb-1 inline assembly over in the older divided syntax. */
  __asm__ volatile(
      ".syntax unified\n"
      "  mrs r0, ipsr\n"
      "  lsls r0, r0, #2\n"
      "  ldr r1, =%c0\n"
      "  ldr r1, [r1]\n"
      "  ldr r2, =%c1\n"
      "  cmp r1, r2\n"
      "  bne 1f\n"
      "  ldr r1, =%c2\n"
      "  b 2f\n"
      "1:\n"
      "  ldr r1, =own_handlers\n"
      "2:\n"
      "  ldr r0, [r1, r0]\n"
      "  bx r0\n"
      "  .ltorg\n"
      ".syntax divided\n" ::"i"(BOARD_RELAY_ADDRESS),
      "i"(BOARD_RELAY_TO_APPLICATION), "i"(BOARD_IMAGE_START));
}

/* The initial stack pointer, the reset handler, then 14 system entries and the nRF51's 32
 * interrupts, all through the relay. */
#define RELAY4 relay_interrupt, relay_interrupt, relay_interrupt, relay_interrupt
__attribute__((section(".vectors"), used)) static const struct {
  const void *stack_top;
  void (*reset)(void);
  void (*handlers[46])(void);
} vectors = {&__stack_top__, reset, {RELAY4, RELAY4, RELAY4, RELAY4, RELAY4, RELAY4, RELAY4, RELAY4, RELAY4, RELAY4,
                                     RELAY4, relay_interrupt, relay_interrupt}};
