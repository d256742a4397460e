/* The example bootloader on an nRF51822 (BBC micro:bit): UART0 at 115200 baud on the pins the
 * micro:bit's USB interface chip uses, its receive interrupt, and the flash through the NVMC.
 * Registers from the nRF51 Series Reference Manual 3.0. */
#include <stdint.h>

#include "board.h"
#include "bootloader.h"

#define REGISTER(address) (*(volatile uint32_t *)(address))

#define UART0 0x40002000u
#define UART_STARTRX REGISTER(UART0 + 0x000)
#define UART_STARTTX REGISTER(UART0 + 0x008)
#define UART_RXDRDY REGISTER(UART0 + 0x108)
#define UART_TXDRDY REGISTER(UART0 + 0x11C)
#define UART_ERROR REGISTER(UART0 + 0x124)
#define UART_INTENSET REGISTER(UART0 + 0x304)
#define UART_INTENCLR REGISTER(UART0 + 0x308)
#define UART_ERRORSRC REGISTER(UART0 + 0x480)
#define UART_ENABLE REGISTER(UART0 + 0x500)
#define UART_PSELTXD REGISTER(UART0 + 0x50C)
#define UART_PSELRXD REGISTER(UART0 + 0x514)
#define UART_RXD REGISTER(UART0 + 0x518)
#define UART_TXD REGISTER(UART0 + 0x51C)
#define UART_BAUDRATE REGISTER(UART0 + 0x524)
#define UART_INTEN_RXDRDY (1u << 2)
#define UART_ENABLED 4u
#define UART_BAUD_115200 0x01D7E000u
#define MICROBIT_TX_PIN 24u
#define MICROBIT_RX_PIN 25u

#define NVMC 0x4001E000u
#define NVMC_READY REGISTER(NVMC + 0x400)
#define NVMC_CONFIG REGISTER(NVMC + 0x504)
#define NVMC_ERASEPAGE REGISTER(NVMC + 0x508)
#define NVMC_READ_ONLY 0u
#define NVMC_WRITE 1u
#define NVMC_ERASE 2u

#define NVIC_ISER REGISTER(0xE000E100u)
#define UART0_IRQ 2u

static void wait_for_nvmc(void) {
  while (NVMC_READY == 0) {
  }
}

/* The CPU stops while the NVMC erases (up to 22.3 ms a page) or writes (up to 46 us a word)
 * when it runs from flash, as it does here: see the guide for what that means on a fast line. */
void board_program_page(uint32_t offset, const uint8_t *data, size_t count) {
  volatile uint32_t *word = (volatile uint32_t *)(BOARD_IMAGE_START + offset);
  size_t at;
  NVMC_CONFIG = NVMC_ERASE;
  NVMC_ERASEPAGE = BOARD_IMAGE_START + offset;
  wait_for_nvmc();
  NVMC_CONFIG = NVMC_WRITE;
  for (at = 0; at < count; at += 4) {
    uint32_t value = 0xFFFFFFFFu; /* bytes past `count` stay erased */
    size_t byte;
    for (byte = 0; byte < 4 && at + byte < count; byte++) value &= ~((uint32_t)(uint8_t)~data[at + byte] << (8 * byte));
    *word++ = value;
    wait_for_nvmc();
  }
  NVMC_CONFIG = NVMC_READ_ONLY;
}

uint8_t board_read_image(uint32_t offset) { return *(const volatile uint8_t *)(BOARD_IMAGE_START + offset); }

void board_send_byte(uint8_t byte) {
  UART_TXDRDY = 0;
  UART_TXD = byte;
  while (UART_TXDRDY == 0) {
  }
}

void board_interrupts_off(void) { __asm__ volatile("cpsid i" ::: "memory"); }
void board_interrupts_on(void) { __asm__ volatile("cpsie i" ::: "memory"); }

/* WFI wakes for an interrupt that is pending even while interrupts are off. */
void board_sleep_then_interrupts_on(void) { __asm__ volatile("wfi\n\tcpsie i" ::: "memory"); }

void board_pause_receiving(void) { UART_INTENCLR = UART_INTEN_RXDRDY; }

/* A byte that waits in the UART has left its event set, so the interrupt comes at once. */
void board_resume_receiving(void) { UART_INTENSET = UART_INTEN_RXDRDY; }

/* The event is cleared before RXD is read, so that a byte arriving meanwhile sets it again.
 * An overrun error (the 6-byte FIFO was full) means bytes were lost. The interrupt can come
 * once more after receiving paused, while it was already pending: then it takes nothing. */
void UART0_IRQHandler(void) {
  if (UART_ERROR != 0) {
    UART_ERROR = 0;
    UART_ERRORSRC = UART_ERRORSRC;
    bootloader_bytes_lost();
  }
  while (UART_RXDRDY != 0 && (UART_INTENSET & UART_INTEN_RXDRDY) != 0) {
    UART_RXDRDY = 0;
    if (!bootloader_take_byte((uint8_t)UART_RXD)) {
      board_pause_receiving();
      return;
    }
  }
}

int main(void) {
  UART_PSELTXD = MICROBIT_TX_PIN;
  UART_PSELRXD = MICROBIT_RX_PIN;
  UART_BAUDRATE = UART_BAUD_115200;
  UART_ENABLE = UART_ENABLED;
  UART_STARTTX = 1;
  UART_STARTRX = 1;
  UART_INTENSET = UART_INTEN_RXDRDY;
  NVIC_ISER = 1u << UART0_IRQ;
  bootloader_run();
  return 0;
}
