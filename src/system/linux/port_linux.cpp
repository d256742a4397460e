// Linux's serial ports: the closing wait that the serial driver reports, a drain the
// drivers bound themselves, and a close that an alarm keeps from waiting.
#include <cerrno>
#include <cstdint>
#include <optional>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "system/port.h"
#include "system/posix/posix_internal.h"

namespace lodrin {

std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor& device) {
  constexpr std::uint64_t usual = 30000;
  serial_struct serial{};
  if (::ioctl(number_of(device), TIOCGSERIAL, &serial) != 0) return usual;
  // Infinite: the close would wait for as long as it takes, and so does lodrin.
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_INF) return std::nullopt;
  // None: the close would not wait at all and would drop what is left; lodrin still
  // waits the usual time for the frame to leave, since that is what success means.
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_NONE) return usual;
  return static_cast<std::uint64_t>(serial.closing_wait) * 10;  // hundredths of a second
}

Error wait_until_sent(const Descriptor& device) {
  // Linux's drivers bound this wait themselves: what their hardware holds.
  while (::tcdrain(number_of(device)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return no_error;
}

Error close_without_waiting(Descriptor& device) {
  // The port's close waits for its queue unless a signal interrupts the wait; the alarm
  // does, and the close then goes on and lets the queue go.
  const RepeatingAlarm alarm(100);
  return device.close();
}

}  // namespace lodrin
