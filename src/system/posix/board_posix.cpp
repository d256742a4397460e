// The POSIX layer's board signals and answers: DTR, RTS and BREAK through the modem-control
// ioctls, reads bounded by poll, and the speed from the terminal's settings.
#include "system/board.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "system/clock.h"
#include "system/posix/posix_internal.h"

namespace lodrin {

Error pulse_reset_lines(const Descriptor& port, ResetLines lines, unsigned milliseconds) {
  int bits = (lines.dtr ? TIOCM_DTR : 0) | (lines.rts ? TIOCM_RTS : 0);
  if (::ioctl(number_of(port), TIOCMBIC, &bits) != 0) return last_error();
  sleep_milliseconds(milliseconds);
  if (::ioctl(number_of(port), TIOCMBIS, &bits) != 0) return last_error();
  return no_error;
}

// TIOCSBRK rather than tcsendbreak, whose length is the system's (a quarter of a second on
// Linux, more elsewhere) and could outlast a bootloader's window.
Error send_break(const Descriptor& port, unsigned milliseconds) {
  if (::ioctl(number_of(port), TIOCSBRK) != 0) return last_error();
  sleep_milliseconds(milliseconds);
  if (::ioctl(number_of(port), TIOCCBRK) != 0) return last_error();
  return no_error;
}

Error discard_received(const Descriptor& port) {
  if (::tcflush(number_of(port), TCIFLUSH) != 0) return last_error();
  return no_error;
}

ReadResult read_for_at_most(const Descriptor& port, unsigned char* buffer, std::size_t capacity,
                            unsigned milliseconds) {
  pollfd wait_for{number_of(port), POLLIN, 0};
  const int ready = ::poll(&wait_for, 1, static_cast<int>(milliseconds));
  if (ready < 0) return {0, errno == EINTR ? no_error : last_error()};
  if (ready == 0) return {};
  // Another reader of the port (a monitor left open) may take what poll saw before this
  // read comes: a read that waited (read_some waits even on a non-blocking port) would
  // then wait for the next byte, perhaps for ever. So this one read does not block, and the
  // port's own flags are put back after it; nothing read yet is nothing, not an error.
  const int flags = ::fcntl(number_of(port), F_GETFL);
  if (flags < 0) return {0, last_error()};
  const bool was_blocking = (flags & O_NONBLOCK) == 0;
  if (was_blocking && ::fcntl(number_of(port), F_SETFL, flags | O_NONBLOCK) != 0) return {0, last_error()};
  const ssize_t count = ::read(number_of(port), buffer, capacity);
  const Error read_error = count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR ? last_error() : no_error;
  if (was_blocking && ::fcntl(number_of(port), F_SETFL, flags) != 0) return {0, last_error()};
  if (read_error) return {0, read_error};
  if (count < 0) return {};
  // A ready port that reads nothing has hung up: its other end is gone.
  if (count == 0) return {0, condition(EIO)};
  return {static_cast<std::size_t>(count), no_error};
}

namespace {

struct SpeedName {
  speed_t speed;
  unsigned bits_per_second;
};

// The speeds with a code of their own; the higher ones where the system has them.
constexpr SpeedName speeds[] = {
    {B300, 300},       {B600, 600},         {B1200, 1200},       {B2400, 2400},     {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},     {B38400, 38400},     {B57600, 57600},   {B115200, 115200},
    {B230400, 230400},
#ifdef B460800
    {B460800, 460800},
#endif
#ifdef B500000
    {B500000, 500000},
#endif
#ifdef B921600
    {B921600, 921600},
#endif
#ifdef B1000000
    {B1000000, 1000000},
#endif
#ifdef B1500000
    {B1500000, 1500000},
#endif
#ifdef B2000000
    {B2000000, 2000000},
#endif
#ifdef B3000000
    {B3000000, 3000000},
#endif
#ifdef B4000000
    {B4000000, 4000000},
#endif
};

std::optional<speed_t> speed_code(unsigned bits_per_second) {
  for (const SpeedName& name : speeds)
    if (name.bits_per_second == bits_per_second) return name.speed;
  return std::nullopt;
}

}  // namespace

Error set_raw_line(const Descriptor& port, unsigned bits_per_second) {
  termios settings{};
  if (::tcgetattr(number_of(port), &settings) != 0) return last_error();
  ::cfmakeraw(&settings);
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
#ifdef CRTSCTS
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  const std::optional<speed_t> code = speed_code(bits_per_second);
  if (code && (::cfsetispeed(&settings, *code) != 0 || ::cfsetospeed(&settings, *code) != 0)) return last_error();
  if (::tcsetattr(number_of(port), TCSANOW, &settings) != 0) return last_error();
  // A speed with no code of its own goes by its number; a driver that cannot make it keeps
  // the one it had, which line_speed then tells.
  if (!code) (void)set_speed_by_number(number_of(port), bits_per_second);
  return no_error;
}

std::optional<unsigned> line_speed(const Descriptor& port) {
  termios settings{};
  if (::tcgetattr(number_of(port), &settings) != 0) return std::nullopt;
  const speed_t speed = ::cfgetospeed(&settings);
  for (const SpeedName& name : speeds)
    if (name.speed == speed) return name.bits_per_second;
  // Set by its number (Linux's BOTHER, or the BSDs' and macOS's own numbers).
  return speed_by_number(number_of(port));
}

}  // namespace lodrin
