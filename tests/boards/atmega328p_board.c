/* An Arduino Uno for the tests: simavr's ATmega328P at 16 MHz, started from the boot section
 * (as the BOOTRST fuse does) with a firmware in Intel HEX, its USART0 joined to a new
 * pseudo-terminal whose name it prints. It takes commands, a line each, on standard input:
 *   dump          writes the flash below the boot section, then the EEPROM, to the file it
 *                 was given
 *   stack         prints "STACK <address>": the lowest the stack pointer has been while the
 *                 boot section's code ran, which must stay above the bootloader's data
 *   reset         resets the chip as its reset pin does (what a DTR pulse does on an Uno)
 *   flip OFFSET   inverts the lowest bit of the flash byte at OFFSET (hex)
 *   timing        prints "TIMING <bytes> <cycles>": the bytes that came before the last line
 *                 the chip sent, and the chip's cycles from the first of them to that line
 * With --reset-at-open, the terminal is what an Uno's USB port is: each time a program opens
 * it (DTR rises, and the capacitor on the reset pin turns that into a pulse) the chip resets
 * and starts 65 ms later (the fuses' longest start-up, SUT), hearing nothing meanwhile. The
 * program then keeps no end of the terminal open itself, so that it can see each open.
 *   listening     prints "LISTENING" once the firmware has turned the USART's receiver on:
 *                 a test sends after that, because the chip hears nothing before, and a
 *                 loaded host can hold the simulation back for longer than any fixed wait
 * simavr 1.6 always takes interrupt vectors from address 0; this program moves them to the
 * boot section when the firmware sets IVSEL, as the chip does. simavr also runs many times
 * faster than the chip: this program holds simulated time to the wall clock, so that the
 * firmware's timers (the bootloader's window at reset) last as long as on the chip.
 * Where simavr hides the chip's time, this program gives it back, from the ATmega328P
 * datasheet: a page erase or write keeps SPMEN and RWWSB set for 4.5 ms (the longest
 * tWD_FLASH) while the CPU runs on, where the page is in the RWW section; in the NRWW
 * section, from 0x7000 on, the CPU stops for those 4.5 ms, and bytes go on arriving; an
 * EEPROM write keeps EEPE set for 3.4 ms, where simavr clears it at once; bytes
 * come from the terminal one every 10 bit times at the Uno's 117,647 baud,
 * whether or not the chip is ready, as from a USB bridge with no flow control; and the
 * USART's receiver holds two bytes and one more in its shift register, and loses the next
 * with DOR set, where simavr would queue 64, hold the line back, and let the firmware read
 * no faster than the line. This program answers UDR0 and UCSR0A's reads itself for that. */
#define _DEFAULT_SOURCE
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <avr_eeprom.h>
#include <avr_flash.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_cycle_timers.h>
#include <sim_hex.h>
#include <sim_io.h>
#include <sim_irq.h>

enum {
  boot_section = 0x7800, /* BOOTSZ=01: 1024 words */
  no_read_while_write = 0x7000,
  eeprom_size = 1024,
  vector_table_end = 26 * 4,
  mcucr = 0x55,
  ivce = 1 << 0,
  ivsel = 1 << 1,
  mcusr = 0x54,
  extrf = 1 << 1,
  frequency = 16000000,
  spmcsr = 0x57,
  spmen = 1 << 0,
  pgers = 1 << 1,
  pgwrt = 1 << 2,
  rwwsre = 1 << 4,
  rwwsb = 1 << 6,
  flash_busy_cycles = 4500 * (frequency / 1000000),
  /* 16 MHz / (8 * (16 + 1)) with U2X, 10 bits a byte */
  cycles_per_byte = 10 * 8 * (16 + 1),
  /* two in the receive buffer, one in the shift register */
  usart_holds = 3,
  udr0 = 0xC6,
  ucsr0a = 0xC0,
  dor0 = 1 << 3,
  rxc0 = 1 << 7,
  ucsr0b = 0xC1,
  rxen0 = 1 << 4,
  eecr = 0x3F,
  eepe = 1 << 1,
  eempe = 1 << 2,
  eeprom_write_cycles = 3400 * (frequency / 1000000),
  stack_low = 0x5D,
  stack_high = 0x5E,
};

static int terminal = -1;
static avr_uart_t *usart;
static uint8_t received[usart_holds];
static unsigned received_count;
static int overran; /* DOR, until UDR0 is read */
static int (*instant_flash)(struct avr_io_t *io, uint32_t control, void *parameter);
static int vectors_in_boot_section;
static int previous_write_had_ivce;
static const char *dump_path;
static unsigned lowest_stack = 0xFFFF;
static int listening_asked;

static void fail(const char *what) {
  fprintf(stderr, "atmega328p_board: %s: %s\n", what, strerror(errno));
  exit(2);
}

/* Bytes given to the chip since the last line it sent, and the cycle the first came. */
static unsigned long bytes_since_line, bytes_before_line;
static avr_cycle_count_t first_byte_cycle, cycles_to_line;

static int reset_at_open;
static int terminal_was_open;

/* What the chip sends while no program has its port open, an adapter drops: it is not kept
 * for the next program that opens the port. */
static void on_byte_sent(struct avr_irq_t *irq, uint32_t value, void *param) {
  const uint8_t byte = (uint8_t)value;
  avr_t *avr = param;
  (void)irq;
  if (reset_at_open && !terminal_was_open) return;
  while (write(terminal, &byte, 1) != 1)
    if (errno != EINTR && errno != EAGAIN) fail("writing to the terminal");
  if (byte == '\n' && bytes_since_line > 0) {
    bytes_before_line = bytes_since_line;
    cycles_to_line = avr->cycle - first_byte_cycle;
    bytes_since_line = 0;
  }
}

/* RXC stays raised while a byte waits, and only while one does, for a firmware that polls
 * RXC0 as for one that takes the interrupt: simavr keeps the flag once raised, until its own
 * read of UDR0, which this program replaces. */
static void show_waiting_byte(avr_t *avr) {
  if (received_count > 0) {
    avr_raise_interrupt(avr, &usart->rxc);
    avr->data[ucsr0a] |= rxc0;
  } else {
    avr_clear_interrupt(avr, &usart->rxc);
    avr->data[ucsr0a] &= (uint8_t)~rxc0;
  }
}

static uint8_t read_udr0(avr_t *avr, avr_io_addr_t address, void *param) {
  (void)param;
  if (received_count > 0) {
    avr->data[address] = received[0];
    memmove(received, received + 1, --received_count);
  }
  overran = 0;
  show_waiting_byte(avr);
  return avr->data[address];
}

static uint8_t read_ucsr0a(avr_t *avr, avr_io_addr_t address, void *param) {
  (void)param;
  avr->data[address] = (uint8_t)((avr->data[address] & ~dor0) | (overran ? dor0 : 0));
  return avr->data[address];
}

/* One byte time: the next byte from the terminal, if one waits, reaches the USART. A byte
 * that waits is shown again each time, as the chip's RXC would go on asking. With RXEN0
 * clear (from reset until the firmware turns the receiver on) the chip hears nothing: the
 * byte passes on the line and is gone. */
static avr_cycle_count_t next_byte_on_the_line(avr_t *avr, avr_cycle_count_t when, void *param) {
  uint8_t byte;
  (void)param;
  if (read(terminal, &byte, 1) == 1) {
    if (bytes_since_line++ == 0) first_byte_cycle = when - cycles_per_byte;
    if (avr->data[ucsr0b] & rxen0) {
      if (received_count < usart_holds) received[received_count++] = byte;
      else overran = 1;
    }
  }
  show_waiting_byte(avr);
  return when + cycles_per_byte;
}

static avr_cycle_count_t flash_done(avr_t *avr, avr_cycle_count_t when, void *param) {
  (void)when, (void)param;
  avr->data[spmcsr] &= (uint8_t)~spmen;
  return 0;
}

/* simavr erases and writes at once; the chip then stays busy, RWWSB set until RWWSRE, or,
 * for a page in the NRWW section, stops: its cycles pass with nothing run, and the line's
 * bytes that come meanwhile reach the USART as on the chip. */
static int timed_flash(struct avr_io_t *io, uint32_t control, void *parameter) {
  avr_t *avr = io->avr;
  const uint8_t command = avr->data[spmcsr];
  const unsigned address = avr->data[30] | (unsigned)avr->data[31] << 8; /* Z */
  const int result = instant_flash(io, control, parameter);
  if (control != AVR_IOCTL_FLASH_SPM || !(command & spmen)) return result;
  if ((command & (pgers | pgwrt)) && address >= no_read_while_write) {
    avr->data[spmcsr] &= (uint8_t)~spmen;
    avr->cycle += flash_busy_cycles;
  } else if (command & (pgers | pgwrt)) {
    avr->data[spmcsr] |= spmen | rwwsb;
    avr_cycle_timer_register(avr, flash_busy_cycles, flash_done, NULL);
  } else if (command & rwwsre) {
    avr->data[spmcsr] &= (uint8_t)~rwwsb;
  }
  return result;
}

/* simavr writes the EEPROM at once and clears EEPE; the chip takes 3.4 ms, and EEPE reads
 * set until then. */
static avr_io_write_t instant_eeprom;
static void *instant_eeprom_param;
static avr_cycle_count_t eeprom_busy_until;

static void timed_eeprom_write(struct avr_t *avr, avr_io_addr_t address, uint8_t value, void *param) {
  const int writes = (value & eepe) && (avr->data[address] & eempe) && avr->cycle >= eeprom_busy_until;
  (void)param;
  instant_eeprom(avr, address, value, instant_eeprom_param);
  if (writes) eeprom_busy_until = avr->cycle + eeprom_write_cycles;
}

static uint8_t read_eecr(avr_t *avr, avr_io_addr_t address, void *param) {
  (void)param;
  if (avr->cycle < eeprom_busy_until) avr->data[address] |= eepe;
  else avr->data[address] &= (uint8_t)~eepe;
  return avr->data[address];
}

/* At every reset (the reset pin's, the watchdog's) the USART's receiver is empty; a reset
 * also stops all cycle timers, so the main loop starts the line again. */
static int line_running;

static void empty_the_receiver(struct avr_io_t *io) {
  (void)io;
  received_count = 0;
  overran = 0;
  line_running = 0;
}

static struct avr_io_t receiver = {.kind = "receiver", .reset = empty_the_receiver};

static void keep_the_line_going(avr_t *avr) {
  if (line_running) return;
  avr_cycle_timer_register(avr, cycles_per_byte, next_byte_on_the_line, NULL);
  line_running = 1;
}

static struct avr_io_t *find_io(avr_t *avr, const char *kind) {
  struct avr_io_t *io;
  for (io = avr->io_port; io != NULL; io = io->next)
    if (strcmp(io->kind, kind) == 0) return io;
  fprintf(stderr, "atmega328p_board: simavr has no %s here\n", kind);
  exit(2);
}

static void on_mcucr_write(struct avr_t *avr, avr_io_addr_t address, uint8_t value, void *param) {
  (void)param;
  if (!(value & ivce) && previous_write_had_ivce) vectors_in_boot_section = (value & ivsel) != 0;
  previous_write_had_ivce = (value & ivce) != 0;
  avr->data[address] = value;
}

static void dump_flash(const avr_t *avr, const char *path) {
  char temporary[4096];
  /* Asked for no bytes, simavr gives its own EEPROM's address; its answer's status differs
   * between versions, and is not asked. */
  avr_eeprom_desc_t eeprom = {.ee = NULL, .offset = 0, .size = 0};
  FILE *file;
  snprintf(temporary, sizeof temporary, "%s.partial", path);
  avr_ioctl((avr_t *)avr, AVR_IOCTL_EEPROM_GET, &eeprom);
  if (eeprom.ee == NULL) {
    fprintf(stderr, "atmega328p_board: the EEPROM cannot be read\n");
    exit(2);
  }
  file = fopen(temporary, "wb");
  if (file == NULL || fwrite(avr->flash, 1, boot_section, file) != boot_section ||
      fwrite(eeprom.ee, 1, eeprom_size, file) != eeprom_size || fclose(file) != 0)
    fail(temporary);
  if (rename(temporary, path) != 0) fail(path);
}

static void load_hex(avr_t *avr, const char *path) {
  ihex_chunk_p chunks;
  const int count = read_ihex_chunks(path, &chunks);
  int at;
  if (count <= 0) {
    fprintf(stderr, "atmega328p_board: %s: not a firmware in Intel HEX\n", path);
    exit(2);
  }
  for (at = 0; at < count; at++) memcpy(avr->flash + chunks[at].baseaddr, chunks[at].data, chunks[at].size);
  free_ihex_chunks(chunks);
}

enum { start_up_microseconds = 65000 };

/* The slave side stays open here too, so that the terminal never hangs up between users,
 * unless opens are to be seen. */
static void open_terminal(void) {
  struct termios settings;
  int slave;
  terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) fail("a pseudo-terminal");
  slave = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  if (slave < 0 || tcgetattr(slave, &settings) != 0) fail(ptsname(terminal));
  cfmakeraw(&settings);
  if (tcsetattr(slave, TCSANOW, &settings) != 0) fail(ptsname(terminal));
  if (fcntl(terminal, F_SETFL, O_NONBLOCK) != 0) fail("the terminal");
  if (reset_at_open && close(slave) != 0) fail(ptsname(terminal));
  printf("%s\n", ptsname(terminal));
  fflush(stdout);
}

/* The wall clock, in cycles of the chip since `start`. */
static avr_cycle_count_t wall_cycles(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nanoseconds = (int64_t)(now.tv_sec - start->tv_sec) * 1000000000 + (now.tv_nsec - start->tv_nsec);
  return (avr_cycle_count_t)(nanoseconds / 1000 * (frequency / 1000000));
}

/* Waits while the chip is more than a millisecond ahead of the wall clock. A chip that fell
 * behind (a sleeping chip here runs slower than the clock) is not let catch up at a speed no
 * chip has, which would shorten its next timer: `epoch`, the wall clock's count where the
 * chip's began, moves on instead. */
static void hold_to_wall_clock(const avr_t *avr, const struct timespec *start, avr_cycle_count_t *epoch) {
  const avr_cycle_count_t wall = wall_cycles(start) - *epoch;
  const avr_cycle_count_t millisecond = frequency / 1000;
  if (avr->cycle > wall + millisecond) usleep((useconds_t)((avr->cycle - wall) / (frequency / 1000000)));
  else if (wall > avr->cycle + millisecond) *epoch += wall - avr->cycle;
}

static void reset_chip(avr_t *avr) {
  avr_reset(avr);
  avr->pc = boot_section;
  avr->data[mcusr] = extrf;
  vectors_in_boot_section = 0;
  previous_write_had_ivce = 0;
}

static void run_command(avr_t *avr, const char *line) {
  unsigned offset;
  if (strcmp(line, "dump") == 0) dump_flash(avr, dump_path);
  else if (strcmp(line, "reset") == 0) reset_chip(avr);
  else if (sscanf(line, "flip %x", &offset) == 1 && offset < boot_section) avr->flash[offset] ^= 1;
  else if (strcmp(line, "listening") == 0) listening_asked = 1;
  else if (strcmp(line, "stack") == 0) printf("STACK %u\n", lowest_stack), fflush(stdout);
  else if (strcmp(line, "timing") == 0) printf("TIMING %lu %llu\n", bytes_before_line, (unsigned long long)cycles_to_line), fflush(stdout);
  else fprintf(stderr, "atmega328p_board: unknown command: %s\n", line);
}

/* The commands that have come whole on standard input. */
static void obey(avr_t *avr) {
  static char line[256];
  static size_t held;
  char *end;
  const ssize_t count = read(0, line + held, sizeof line - 1 - held);
  if (count > 0) held += (size_t)count;
  line[held] = '\0';
  while ((end = strchr(line, '\n')) != NULL) {
    *end = '\0';
    run_command(avr, line);
    held -= (size_t)(end + 1 - line);
    memmove(line, end + 1, held + 1);
  }
}

static void answer_listening(const avr_t *avr) {
  if (!listening_asked || !(avr->data[ucsr0b] & rxen0)) return;
  listening_asked = 0;
  printf("LISTENING\n");
  fflush(stdout);
}

/* The master side hangs up while no program has the terminal open: an open ends that. Bytes
 * that come during the start-up are lost, as the chip is not yet running. */
static void reset_when_opened(avr_t *avr) {
  struct pollfd look = {terminal, POLLIN, 0};
  int open_now;
  if (!reset_at_open) return;
  poll(&look, 1, 0);
  open_now = (look.revents & POLLHUP) == 0;
  if (open_now && !terminal_was_open) {
    struct timespec start, now;
    uint8_t byte;
    reset_chip(avr);
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      while (read(terminal, &byte, 1) == 1) {
      }
      usleep(1000);
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000 < start_up_microseconds);
  }
  terminal_was_open = open_now;
}

/* Waits a little for a byte or a command when the chip sleeps, rather than spin. */
static void rest_while_asleep(const avr_t *avr) {
  struct pollfd wait_for[2] = {{terminal, POLLIN, 0}, {0, POLLIN, 0}};
  if (avr->state == cpu_Sleeping) poll(wait_for, 2, 1);
}

int main(int argc, char **argv) {
  avr_t *avr;
  unsigned long steps = 0;
  struct timespec start;
  avr_cycle_count_t epoch = 0;
  if (argc == 4 && strcmp(argv[1], "--reset-at-open") == 0) {
    reset_at_open = 1;
    argv++, argc--;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: atmega328p_board [--reset-at-open] <firmware.hex> <flash dump path>\n");
    return 1;
  }
  avr = avr_make_mcu_by_name("atmega328p");
  if (avr == NULL || avr_init(avr) != 0) return 2;
  avr->frequency = 16000000;
  load_hex(avr, argv[1]);
  avr->codeend = avr->flashend;
  avr->reset_pc = boot_section;
  avr->pc = boot_section;
  avr_register_io_write(avr, mcucr, on_mcucr_write, NULL);
  usart = (avr_uart_t *)find_io(avr, "uart");
  avr->io[AVR_DATA_TO_IO(udr0)].r.c = read_udr0;
  avr->io[AVR_DATA_TO_IO(ucsr0a)].r.c = read_ucsr0a;
  instant_eeprom = avr->io[AVR_DATA_TO_IO(eecr)].w.c;
  instant_eeprom_param = avr->io[AVR_DATA_TO_IO(eecr)].w.param;
  if (instant_eeprom == NULL) {
    fprintf(stderr, "atmega328p_board: simavr has no EEPROM here\n");
    return 2;
  }
  avr->io[AVR_DATA_TO_IO(eecr)].w.c = timed_eeprom_write;
  avr->io[AVR_DATA_TO_IO(eecr)].r.c = read_eecr;
  avr_register_io(avr, &receiver);
  {
    struct avr_io_t *flash = find_io(avr, "flash");
    instant_flash = flash->ioctl;
    flash->ioctl = timed_flash;
  }
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT), on_byte_sent, avr);
  {
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    /* The poll-sleep flag makes every read of UCSR0A sleep a microsecond: a firmware that
     * polls it would crawl. */
    flags &= ~(uint32_t)(AVR_UART_FLAG_STDIO | AVR_UART_FLAG_POOL_SLEEP);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
  }
  dump_path = argv[2];
  if (fcntl(0, F_SETFL, O_NONBLOCK) != 0) fail("standard input");
  open_terminal();
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const int state = avr_run(avr);
    if (state == cpu_Done || state == cpu_Crashed) {
      fprintf(stderr, "atmega328p_board: the chip stopped at pc 0x%x\n", (unsigned)avr->pc);
      return 2;
    }
    if (vectors_in_boot_section && avr->pc < vector_table_end) avr->pc += boot_section;
    if (avr->pc >= boot_section) {
      const unsigned stack = avr->data[stack_low] | (unsigned)avr->data[stack_high] << 8;
      if (stack < lowest_stack) lowest_stack = stack;
    }
    if (++steps % 256 == 0 || avr->state == cpu_Sleeping) {
      rest_while_asleep(avr);
      obey(avr);
      reset_when_opened(avr);
      answer_listening(avr);
      keep_the_line_going(avr);
    }
    if (steps % 4096 == 0) hold_to_wall_clock(avr, &start, &epoch);
  }
}
