// The POSIX layer's terminals: line settings, which terminal is whose, the progress
// line's width and place, and the output queue of a serial port and its draining.
#include "system_io.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/serial.h>
#endif
#include <termios.h>
#include <unistd.h>

#include "platform.h"
#include "system_io_posix_internal.h"

namespace lodrin {

// True when descriptor `number` is a terminal on the same line as the character device
// `device`, however each was opened.
bool is_terminal_of(int number, const struct stat& device) {
  struct stat status {};
  return S_ISCHR(device.st_mode) && ::isatty(number) && ::fstat(number, &status) == 0 &&
         status.st_rdev == device.st_rdev;
}

namespace {

// Linux's and macOS's terminal drivers have no fill characters, and ignore OFILL.
// Elsewhere, OFILL with a delay setting sends fill characters in place of the delay.
bool adds_fill_characters(const termios& line) {
#if defined(__linux__) || defined(__APPLE__) || !defined(OFILL)
  (void)line;
  return false;
#else
  tcflag_t delays = 0;
#ifdef NLDLY
  delays |= NLDLY;
#endif
#ifdef CRDLY
  delays |= CRDLY;
#endif
#ifdef BSDLY
  delays |= BSDLY;
#endif
#ifdef VTDLY
  delays |= VTDLY;
#endif
#ifdef FFDLY
  delays |= FFDLY;
#endif
  bool tab_delay = false;
#if defined(TABDLY) && defined(TAB3)
  tab_delay = (line.c_oflag & TABDLY) != 0 && (line.c_oflag & TABDLY) != TAB3;
#endif
  return (line.c_oflag & OFILL) != 0 && ((line.c_oflag & delays) != 0 || tab_delay);
#endif
}

}  // namespace

std::optional<LineSettings> read_line_settings(const Descriptor& file) {
  termios line{};
  if (::tcgetattr(number_of(file), &line) != 0) return std::nullopt;
  LineSettings settings;
  settings.output_processing = (line.c_oflag & OPOST) != 0;
  settings.newline_to_crlf = (line.c_oflag & ONLCR) != 0;
  settings.carriage_return_to_newline = (line.c_oflag & OCRNL) != 0;
#ifdef ONOCR
  settings.no_carriage_return_at_column_0 = (line.c_oflag & ONOCR) != 0;
#endif
  settings.adds_fill_characters = adds_fill_characters(line);
  settings.echoes_input = (line.c_lflag & ECHO) != 0 && (line.c_cflag & CREAD) != 0;
#ifdef OLCUC
  settings.lowercase_to_uppercase = (line.c_oflag & OLCUC) != 0;
#endif
#if defined(TABDLY) && defined(TAB3)
  settings.expands_tabs = (line.c_oflag & TABDLY) == TAB3;
#endif
#ifdef ONOEOT
  settings.drops_end_of_transmission = (line.c_oflag & ONOEOT) != 0;
#endif
#ifdef __APPLE__
  // IOSerialFamily's first open: 9600 baud, CS8, CREAD and HUPCL, no other flag.
  const tcflag_t line_flags = CSIZE | CSTOPB | CREAD | PARENB | PARODD | HUPCL | CLOCAL | CRTSCTS;
  settings.at_open_defaults = ::cfgetospeed(&line) == B9600 && line.c_iflag == 0 && line.c_oflag == 0 &&
                              line.c_lflag == 0 && (line.c_cflag & line_flags) == (CS8 | CREAD | HUPCL);
#endif
  switch (line.c_cflag & CSIZE) {
    case CS5:
      settings.character_bits = 5;
      break;
    case CS6:
      settings.character_bits = 6;
      break;
    case CS7:
      settings.character_bits = 7;
      break;
    default:
      settings.character_bits = 8;
      break;
  }
  return settings;
}

bool standard_error_is_another_terminal(const Descriptor& device) {
  struct stat device_status {};
  if (!::isatty(STDERR_FILENO) || ::fstat(number_of(device), &device_status) != 0) return false;
  return !is_terminal_of(STDERR_FILENO, device_status);
}

bool is_own_terminal(const Descriptor& device) {
  struct stat device_status {};
  if (!::isatty(number_of(device)) || ::fstat(number_of(device), &device_status) != 0) return false;
  const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const bool is_controlling = controlling >= 0 && is_terminal_of(controlling, device_status);
  if (controlling >= 0) ::close(controlling);
  return is_controlling || is_terminal_of(STDIN_FILENO, device_status) ||
         is_terminal_of(STDOUT_FILENO, device_status) || is_terminal_of(STDERR_FILENO, device_status);
}

unsigned standard_error_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool is_in_foreground_of_standard_error() {
  const pid_t foreground = ::tcgetpgrp(STDERR_FILENO);
  return foreground < 0 || foreground == ::getpgrp();
}

bool writes_wait_for_line(const Descriptor& device) { return ::isatty(number_of(device)) != 0; }

std::optional<std::size_t> bytes_queued(const Descriptor& device) {
#ifdef TIOCOUTQ
  // On a socket the same request counts what its peer has not taken yet: not a line.
  if (!::isatty(number_of(device))) return std::nullopt;
  int count = 0;
  if (::ioctl(number_of(device), TIOCOUTQ, &count) == 0 && count >= 0) return static_cast<std::size_t>(count);
#else
  (void)device;
#endif
  return std::nullopt;
}

std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor& device) {
  constexpr std::uint64_t usual = 30000;
#if LODRIN_LINUX_FACILITIES && defined(TIOCGSERIAL)
  serial_struct serial{};
  if (::ioctl(number_of(device), TIOCGSERIAL, &serial) != 0) return usual;
  // Infinite: the close would wait for as long as it takes, and so does lodrin.
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_INF) return std::nullopt;
  // None: the close would not wait at all and would drop what is left; lodrin still
  // waits the usual time for the frame to leave, since that is what success means.
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_NONE) return usual;
  return static_cast<std::uint64_t>(serial.closing_wait) * 10;  // hundredths of a second
#else
  (void)device;
  return usual;
#endif
}

bool counts_queue_exactly(const Descriptor& device) {
#if LODRIN_LINUX_FACILITIES
  // cdc_acm counts each busy write buffer (many kilobytes) as full.
  struct stat status {};
  if (::fstat(number_of(device), &status) != 0 || !S_ISCHR(status.st_mode)) return true;
  const std::string driver = link_target(sysfs_entry(status.st_rdev) + "/device/driver");
  return driver.substr(driver.rfind('/') + 1) != "cdc_acm";
#else
  (void)device;
  return true;
#endif
}

Error wait_until_sent(const Descriptor& device) {
#if LODRIN_LINUX_FACILITIES
  // Linux's drivers bound this wait themselves: what their hardware holds.
  while (::tcdrain(number_of(device)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return no_error;
#else
  // Elsewhere the wait may have no end (macOS, whose driver holds bytes the queue count
  // leaves out) or last minutes (FreeBSD's drain wait), so it gets the closing wait, as the
  // writes do, from now: the queue has just been seen empty.
  const std::optional<std::uint64_t> limit = closing_wait_milliseconds(device);
  const std::uint64_t start = monotonic_milliseconds();
  const RepeatingAlarm alarm(100);
  while (::tcdrain(number_of(device)) != 0) {
    if (errno != EINTR && errno != EWOULDBLOCK) return last_error();
    if (limit && monotonic_milliseconds() - start >= *limit) return condition(ETIMEDOUT);
  }
  return no_error;
#endif
}

bool queue_count_leaves_out_driver(const Descriptor&) {
  // macOS's TIOCOUTQ counts only the terminal layer's own queue.
  return this_platform() == Platform::MacOS;
}

void discard_queued_output(const Descriptor& device) { (void)::tcflush(number_of(device), TCOFLUSH); }

}  // namespace lodrin
