/* The nRF51 example bootloader's common half (bootloader.c, unchanged) on the host, on a board
 * layer that keeps the time QEMU does not: bytes arrive one every 10 bit times at 115200 baud
 * into a UART that holds 6 and overruns after, and the NVMC erases a page in 22.3 ms and
 * writes a word in 46 us, the nRF51822's longest times. The board layer follows
 * receiver/boards/nrf51/board.c. By default the CPU halts while the NVMC is busy, RAM or not,
 * as the reference manual says; --ram-runs-on takes the friendlier reading, where board.c's
 * loop in RAM keeps the UART's bytes meanwhile. --erase-every-page erases each page before
 * writing it, blank or not, as the board did before it looked; --recorded starts with a
 * recorded 100 KiB image in flash, whose pages are not blank. CPU time is counted in cycles
 * of the 16 MHz clock, generously (see the costs below).
 * Usage: nrf51_timing_model [--ram-runs-on] [--erase-every-page] [--recorded] FRAME_FILE...
 * It feeds each file to the UART at line rate, the next one once the bootloader has answered
 * the one before (as lodrin-flash waits for ERASED), and prints each answer, then:
 *   USE <image bytes> <seconds from the first byte to the last answer> <percent of the line's rate>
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

/* The sender's turn after an answer: a read returns, and the next write goes out. */
static const uint64_t turnaround_cycles = 2000ull * (clock_hz / 1000000);
/* board.c's page_is_blank: 256 words read from flash in a loop from RAM. */
static const uint64_t blank_check_cycles = 256ull * 5;

static int ram_runs_on, erase_every_page;
static uint64_t now; /* in clock cycles */

/* The line: the files' bytes, each arriving whole at its time; only the current file's, which
 * began at `file_start`, are on their way. */
static uint8_t *line;
static size_t line_length, line_next;
static size_t file_first, file_end; /* the current file's bytes in `line` */
static size_t *file_ends;
static int files, file_now;
static uint64_t file_start;

/* The UART */
static uint8_t fifo[uart_fifo_size];
static unsigned fifo_count;
static int uart_overran;
static int receiving = 1; /* decoding is not paused */

/* The board layer's own state, as in board.c. */
static uint8_t held[held_size];
static unsigned held_in, held_out, held_most;
static int held_lost;
static int interrupts_on = 1, in_interrupt, interrupt_pended;

static uint8_t flash[flash_size];
static char answer[128];
static size_t answer_length;

static uint64_t arrival(size_t byte) {
  return file_start + (uint64_t)(byte - file_first + 1) * bits_per_byte * clock_hz / baud;
}

static void deliver_arrived_bytes(void) {
  while (line_next < file_end && arrival(line_next) <= now) {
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

/* As board.c: the RXDRDY interrupt stays enabled while paused, so that bytes are held, and
 * is disabled only while `held` is full. */
static int uart_interrupt_wanted(void) {
  return interrupt_pended || (fifo_count > 0 && held_in - held_out < held_size);
}

/* Time passes while the CPU runs code from flash, interrupts taken as they come. */
static void spend(uint64_t cycles) {
  now += cycles;
  deliver_arrived_bytes();
  if (interrupts_on && !in_interrupt && uart_interrupt_wanted()) run_interrupt();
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

/* board.c's loop in RAM while the NVMC is busy, interrupts off: where RAM runs on, it holds
 * the UART's bytes as they come; where the CPU halts, it holds them once the NVMC is done. */
static void busy_flash(uint64_t cycles) {
  const uint64_t end = now + cycles;
  if (!ram_runs_on) {
    halt(cycles);
    hold_waiting_bytes();
    return;
  }
  while (now < end) {
    const uint64_t next = line_next < file_end ? arrival(line_next) : end;
    now = next < end ? next : end;
    deliver_arrived_bytes();
    hold_waiting_bytes();
  }
}

static int page_is_blank(uint32_t offset) {
  uint32_t at;
  halt(blank_check_cycles); /* interrupts off, and no byte held meanwhile */
  for (at = 0; at < BOARD_PAGE_SIZE; at++)
    if (flash[BOARD_IMAGE_START + offset + at] != 0xFF) return 0;
  return 1;
}

void board_program_page(uint32_t offset, const uint8_t *data, size_t count) {
  const int interrupts_were_on = interrupts_on;
  size_t at;
  interrupts_on = 0;
  if (count == 0 || erase_every_page || !page_is_blank(offset)) {
    memset(flash + BOARD_IMAGE_START + offset, 0xFF, BOARD_PAGE_SIZE);
    busy_flash(erase_cycles);
  }
  for (at = 0; at < count; at += 4) {
    memcpy(flash + BOARD_IMAGE_START + offset + at, data + at, count - at < 4 ? count - at : 4);
    busy_flash(word_write_cycles);
  }
  hold_waiting_bytes();
  interrupt_pended = 1;
  interrupts_on = interrupts_were_on;
  spend(0);
}

uint8_t board_read_image(uint32_t offset) {
  spend(read_back_cycles);
  return flash[BOARD_IMAGE_START + offset];
}

static void report(void) {
  const double seconds = (double)now / clock_hz;
  unsigned long file_bytes = 0;
  if (sscanf(answer, "%*s %lu", &file_bytes) == 1)
    printf("USE %lu %.3f %.1f\n", file_bytes, seconds, 100.0 * (double)file_bytes / seconds / ((double)baud / bits_per_byte));
  printf("HELD %u\n", held_most);
}

/* The next file goes once the sender has read the answer. */
static void next_file(void) {
  file_now++;
  file_first = file_end;
  file_end = file_ends[file_now];
  file_start = now + turnaround_cycles;
}

void board_send_byte(uint8_t byte) {
  spend((uint64_t)bits_per_byte * clock_hz / baud);
  if (byte != '\n') {
    if (answer_length + 1 < sizeof answer) answer[answer_length++] = (char)byte;
    return;
  }
  answer[answer_length] = '\0';
  printf("ANSWER %s\n", answer);
  if (file_now + 1 == files) {
    report();
    exit(0);
  }
  answer_length = 0;
  next_file();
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
  if (uart_interrupt_wanted()) {
    spend(0);
    return;
  }
  if (line_next >= file_end) {
    printf("ANSWER none: the bootloader waits for more bytes\n");
    exit(1);
  }
  now = arrival(line_next);
  spend(0);
}

void board_window_start(void) {}

/* Over once no byte is left to come: a frame in the model is always sent within the window. */
int board_window_over(void) {
  now += 16;
  deliver_arrived_bytes();
  return line_next >= line_length && fifo_count == 0;
}
void board_window_end(void) {}
void board_keep_alive(void) {}

/* Never reached: the answer's last byte ends the run. */
void board_start_application(void) { exit(2); }

static void add_file(const char *path) {
  FILE *file = fopen(path, "rb");
  long size;
  if (file == NULL || fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0 || fseek(file, 0, SEEK_SET) != 0) {
    perror(path);
    exit(2);
  }
  line = realloc(line, line_length + (size_t)size + 1);
  if (line == NULL || fread(line + line_length, 1, (size_t)size, file) != (size_t)size || fclose(file) != 0) {
    perror(path);
    exit(2);
  }
  line_length += (size_t)size;
  file_ends[files++] = line_length;
}

/* A recorded image of 100 KiB, proof included, whose pages hold data: a bootloader that
 * writes over it must erase them. Its proof does not hold, which only a window that passes
 * would look at. */
static void record_an_image(void) {
  const uint32_t length = 100u * 1024u;
  const uint32_t record[3] = {length, ~length, 0x474F4F44u};
  unsigned at;
  memset(flash + BOARD_IMAGE_START, 0x5A, length);
  for (at = 0; at < 12u; at++)
    flash[BOARD_IMAGE_START + BOARD_RECORD_OFFSET + at] = (uint8_t)(record[at / 4u] >> (8u * (at % 4u)));
}

int main(int argc, char **argv) {
  int at = 1;
  int recorded = 0;
  memset(flash, 0xFF, sizeof flash);
  for (; at < argc && strncmp(argv[at], "--", 2) == 0; at++) {
    if (strcmp(argv[at], "--ram-runs-on") == 0) ram_runs_on = 1;
    else if (strcmp(argv[at], "--erase-every-page") == 0) erase_every_page = 1;
    else if (strcmp(argv[at], "--recorded") == 0) recorded = 1;
    else break;
  }
  if (at == argc || strncmp(argv[at], "--", 2) == 0) {
    fprintf(stderr, "usage: nrf51_timing_model [--ram-runs-on] [--erase-every-page] [--recorded] FRAME_FILE...\n");
    return 2;
  }
  file_ends = calloc((size_t)(argc - at), sizeof *file_ends);
  if (file_ends == NULL) return 2;
  for (; at < argc; at++) add_file(argv[at]);
  file_end = file_ends[0];
  if (recorded) record_an_image();
  bootloader_run();
  return 2;
}
