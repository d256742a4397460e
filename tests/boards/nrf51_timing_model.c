/* The nRF51 example bootloader's common half (bootloader.c, unchanged) on the host, on a board
 * layer that keeps the time QEMU does not: bytes arrive one every 10 bit times at 115200 baud
 * into a UART that holds 6 and overruns after, and the CPU stops whenever it would fetch from
 * flash while the NVMC erases a page (22.3 ms) or writes a word (46 us), the nRF51822's
 * longest times. The board layer follows receiver/boards/nrf51/board.c: by default its loop
 * in RAM keeps the UART's bytes while the flash is busy; --halting-flash runs that loop from
 * flash instead, as the CPU would halt on it. CPU time is counted in cycles of the 16 MHz
 * clock, generously (see the costs below).
 * Usage: nrf51_timing_model [--halting-flash] FRAME_FILE
 * It feeds the file to the UART at line rate and prints, once the bootloader has answered:
 *   ANSWER <the bootloader's line>
 *   USE <file bytes> <seconds from the first byte to the answer> <percent of the line's rate>
 *   HELD <the most bytes held at once> */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "board_layout.h"
#include "bootloader.h"

enum {
  clock_hz = 16000000,
  baud = 115200,
  bits_per_byte = 10, /* start, 8 data, stop */
  uart_fifo_size = 6,
  held_size = 512, /* as board.c */
  flash_size = 0x40000,
};

/* The nRF51822 datasheet's longest page erase and word write. */
static const uint64_t erase_cycles = 22300ull * (clock_hz / 1000000);
static const uint64_t word_write_cycles = 46ull * (clock_hz / 1000000);

/* CPU costs, set high on purpose: taking and decoding one byte in the interrupt is some 60
 * instructions on the Cortex-M0; 200 cycles leaves room for the page hand-over and the
 * interrupt's entry and exit. Reading a byte of flash back and adding it to the CRC-32 is
 * about 20; 40 is counted. */
static const uint64_t interrupt_entry_cycles = 32;
static const uint64_t take_byte_cycles = 200;
static const uint64_t hold_byte_cycles = 10;
static const uint64_t read_back_cycles = 40;

static int halting_flash;
static uint64_t now; /* in clock cycles */

/* The line: the frame's bytes, each arriving whole at its time. */
static uint8_t *line;
static size_t line_length, line_next;

/* The UART */
static uint8_t fifo[uart_fifo_size];
static unsigned fifo_count;
static int uart_overran;
static int receiving = 1; /* the RXDRDY interrupt is enabled */

/* The board layer's own state, as in board.c. */
static uint8_t held[held_size];
static unsigned held_in, held_out, held_most;
static int held_lost;
static int interrupts_on = 1, in_interrupt, interrupt_pended;

static uint8_t flash[flash_size];
static char answer[128];
static size_t answer_length;

static uint64_t arrival(size_t byte) {
  return (uint64_t)(byte + 1) * bits_per_byte * clock_hz / baud;
}

static void deliver_arrived_bytes(void) {
  while (line_next < line_length && arrival(line_next) <= now) {
    if (fifo_count < uart_fifo_size) fifo[fifo_count++] = line[line_next];
    else uart_overran = 1;
    line_next++;
  }
}

static void hold_waiting_bytes(void) {
  if (uart_overran) {
    uart_overran = 0;
    held_lost = 1;
  }
  while (fifo_count > 0 && held_in - held_out < held_size) {
    held[held_in++ % held_size] = fifo[0];
    if (held_in - held_out > held_most) held_most = held_in - held_out;
    memmove(fifo, fifo + 1, --fifo_count);
    now += hold_byte_cycles;
    deliver_arrived_bytes();
  }
}

static void run_interrupt(void);

/* Time passes while the CPU runs code from flash, interrupts taken as they come. */
static void spend(uint64_t cycles) {
  now += cycles;
  deliver_arrived_bytes();
  if (interrupts_on && !in_interrupt && (interrupt_pended || (receiving && fifo_count > 0))) run_interrupt();
}

/* As board.c's UART0_IRQHandler. */
static void run_interrupt(void) {
  in_interrupt = 1;
  interrupt_pended = 0;
  now += interrupt_entry_cycles;
  deliver_arrived_bytes();
  hold_waiting_bytes();
  if (held_lost) {
    held_lost = 0;
    bootloader_bytes_lost();
  }
  while (held_out != held_in && receiving) {
    const uint8_t byte = held[held_out++ % held_size];
    const int more = bootloader_take_byte(byte);
    now += take_byte_cycles;
    deliver_arrived_bytes();
    if (!more) {
      board_pause_receiving();
      break;
    }
    hold_waiting_bytes();
  }
  in_interrupt = 0;
}

/* The CPU is stopped: nothing runs, the UART fills and overruns. */
static void halt(uint64_t cycles) {
  now += cycles;
  deliver_arrived_bytes();
}

/* board.c's loop in RAM: interrupts off, the UART's bytes held as they come. */
static void run_in_ram(uint64_t cycles) {
  const uint64_t end = now + cycles;
  while (now < end) {
    const uint64_t next = line_next < line_length ? arrival(line_next) : end;
    now = next < end ? next : end;
    deliver_arrived_bytes();
    hold_waiting_bytes();
  }
}

static void busy_flash(uint64_t cycles) {
  if (halting_flash) halt(cycles);
  else run_in_ram(cycles);
}

void board_program_page(uint32_t offset, const uint8_t *data, size_t count) {
  const int interrupts_were_on = interrupts_on;
  size_t at;
  if (!halting_flash) interrupts_on = 0;
  memset(flash + BOARD_IMAGE_START + offset, 0xFF, BOARD_PAGE_SIZE);
  busy_flash(erase_cycles);
  for (at = 0; at < count; at += 4) {
    memcpy(flash + BOARD_IMAGE_START + offset + at, data + at, count - at < 4 ? count - at : 4);
    busy_flash(word_write_cycles);
    /* From flash, the loop's own few instructions run between two words, interrupts on. */
    if (halting_flash) spend(8);
  }
  if (!halting_flash) {
    hold_waiting_bytes();
    interrupt_pended = 1;
    interrupts_on = interrupts_were_on;
  }
  spend(0);
}

uint8_t board_read_image(uint32_t offset) {
  spend(read_back_cycles);
  return flash[BOARD_IMAGE_START + offset];
}

static void report(void) {
  const double seconds = (double)now / clock_hz;
  unsigned long file_bytes = 0;
  printf("ANSWER %s\n", answer);
  if (sscanf(answer, "%*s %lu", &file_bytes) == 1)
    printf("USE %lu %.3f %.1f\n", file_bytes, seconds, 100.0 * (double)file_bytes / seconds / ((double)baud / bits_per_byte));
  printf("HELD %u\n", held_most);
}

void board_send_byte(uint8_t byte) {
  spend((uint64_t)bits_per_byte * clock_hz / baud);
  if (byte == '\n') {
    report();
    exit(0);
  }
  if (answer_length + 1 < sizeof answer) answer[answer_length++] = (char)byte;
}

void board_pause_receiving(void) { receiving = 0; }

void board_resume_receiving(void) {
  receiving = 1;
  interrupt_pended = 1;
}

void board_interrupts_off(void) { interrupts_on = 0; }

void board_interrupts_on(void) {
  interrupts_on = 1;
  spend(0);
}

/* Asleep until the next byte; with none left, the bootloader would wait for ever. */
void board_sleep_then_interrupts_on(void) {
  interrupts_on = 1;
  if (interrupt_pended || (receiving && fifo_count > 0)) {
    spend(0);
    return;
  }
  if (line_next >= line_length) {
    printf("ANSWER none: the bootloader waits for more bytes\n");
    exit(1);
  }
  now = arrival(line_next);
  spend(0);
}

void board_window_start(void) {}
int board_window_over(void) { return 1; }
void board_window_end(void) {}
void board_keep_alive(void) {}

/* Never reached: the answer's last byte ends the run. */
void board_start_application(void) { exit(2); }

static void read_line(const char *path) {
  FILE *file = fopen(path, "rb");
  long size;
  if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0 || fseek(file, 0, SEEK_SET) != 0) {
    perror(path);
    exit(2);
  }
  line = malloc((size_t)size + 1);
  if (line == NULL || fread(line, 1, (size_t)size, file) != (size_t)size || fclose(file) != 0) {
    perror(path);
    exit(2);
  }
  line_length = (size_t)size;
}

int main(int argc, char **argv) {
  int first = 1;
  if (argc == 3 && strcmp(argv[1], "--halting-flash") == 0) {
    halting_flash = 1;
    first = 2;
  } else if (argc != 2) {
    fprintf(stderr, "usage: nrf51_timing_model [--halting-flash] FRAME_FILE\n");
    return 2;
  }
  read_line(argv[first]);
  memset(flash, 0xFF, sizeof flash);
  bootloader_run();
  return 2;
}
