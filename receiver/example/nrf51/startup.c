/* Start-up for the nRF51 example bootloader: the vector table at address 0, and a reset
 * handler that sets up RAM as C expects before main. Every interrupt but UART0's stops in
 * an endless loop, where a debugger finds it. */
#include <stdint.h>

extern uint32_t __data_load__, __data_start__, __data_end__, __bss_start__, __bss_end__, __stack_top__;
int main(void);
void UART0_IRQHandler(void);

static void stop_here(void) {
  for (;;) {
  }
}

static void reset(void) {
  const uint32_t *from = &__data_load__;
  uint32_t *to;
  for (to = &__data_start__; to < &__data_end__;) *to++ = *from++;
  for (to = &__bss_start__; to < &__bss_end__;) *to++ = 0;
  main();
  stop_here();
}

/* The initial stack pointer, then 15 system entries and the nRF51's 32 interrupts; UART0 is
 * interrupt 2. */
__attribute__((section(".vectors"), used)) static const struct {
  const void *stack_top;
  void (*handlers[47])(void);
} vectors = {&__stack_top__,
             {reset, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here,
              stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, UART0_IRQHandler, stop_here,
              stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here,
              stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here,
              stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here, stop_here,
              stop_here}};
