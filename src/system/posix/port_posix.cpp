// The POSIX layer's serial ports: their line settings, which terminal is whose, bounded
// writes, and the output queue. The drain and the close, which differ on Linux, are in the
// files for Linux and for other systems.
#include "system/port.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "system/platform.h"
#include "system/posix/posix_internal.h"

namespace lodrin {

// True when descriptor `number` is a terminal on the same line as the character device
// `device`, however each was opened.
bool is_terminal_of(int number, const struct stat& device) {
  struct stat status {};
  return S_ISCHR(device.st_mode) && ::isatty(number) && ::fstat(number, &status) == 0 &&
         status.st_rdev == device.st_rdev;
}

namespace {

// OFILL with a delay setting sends fill characters in place of the delay, on the systems
// whose drivers have fill characters at all.
bool adds_fill_characters(const termios& line) {
#ifndef OFILL
  (void)line;
  return false;
#else
  if (!driver_sends_fill_characters(this_platform())) return false;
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
  // macOS's first open (IOSerialFamily's): 9600 baud, CS8, CREAD and HUPCL, no other flag.
  // Only macOS's warning reads it, which the platform decides above this layer.
  const tcflag_t line_flags = CSIZE | CSTOPB | CREAD | PARENB | PARODD | HUPCL | CLOCAL | CRTSCTS;
  settings.at_open_defaults = ::cfgetospeed(&line) == B9600 && line.c_iflag == 0 && line.c_oflag == 0 &&
                              line.c_lflag == 0 && (line.c_cflag & line_flags) == (CS8 | CREAD | HUPCL);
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

bool is_own_terminal(const Descriptor& device) {
  struct stat device_status {};
  if (!::isatty(number_of(device)) || ::fstat(number_of(device), &device_status) != 0) return false;
  const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const bool is_controlling = controlling >= 0 && is_terminal_of(controlling, device_status);
  if (controlling >= 0) ::close(controlling);
  return is_controlling || is_terminal_of(STDIN_FILENO, device_status) ||
         is_terminal_of(STDOUT_FILENO, device_status) || is_terminal_of(STDERR_FILENO, device_status);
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

bool counts_queue_exactly(const Descriptor& device) {
  struct stat status {};
  if (::fstat(number_of(device), &status) != 0 || !S_ISCHR(status.st_mode)) return true;
  return !counts_whole_buffers(status.st_rdev);
}

WriteResult write_for_at_most(const Descriptor& device, const unsigned char* data, std::size_t length,
                              unsigned milliseconds) {
  const RepeatingAlarm alarm(milliseconds);
  for (;;) {
    const ssize_t count = ::write(number_of(device), data, length);
    if (count > 0) return {static_cast<std::size_t>(count), no_error};
    if (count == 0) return {0, condition(EIO)};
    if (errno == EINTR) return {0, no_error};  // the alarm: nothing taken in the time
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, last_error()};
    // A descriptor the caller made non-blocking: the alarm ends this wait as well.
    pollfd ready{number_of(device), POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno == EINTR) return {0, no_error};
  }
}

void discard_queued_output(const Descriptor& device) { (void)::tcflush(number_of(device), TCOFLUSH); }

}  // namespace lodrin
