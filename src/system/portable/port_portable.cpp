// Serial ports where the system has no serial driver's closing wait to ask (macOS, the
// BSDs, Linux's portable build): the usual closing wait, a drain bounded by it, and a close
// made non-blocking, since macOS's last close otherwise waits with no limit.
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fcntl.h>
#include <termios.h>

#include "system/clock.h"
#include "system/port.h"
#include "system/posix/posix_internal.h"

namespace lodrin {

std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor&) { return 30000; }

Error wait_until_sent(const Descriptor& device) {
  // The wait may have no end (macOS, whose driver holds bytes the queue count leaves out)
  // or last minutes (FreeBSD's drain wait), so it gets the closing wait, as the writes do,
  // from now: the queue has just been seen empty.
  const std::optional<std::uint64_t> limit = closing_wait_milliseconds(device);
  const std::uint64_t start = monotonic_milliseconds();
  const RepeatingAlarm alarm(100);
  while (::tcdrain(number_of(device)) != 0) {
    if (errno != EINTR && errno != EWOULDBLOCK) return last_error();
    if (limit && monotonic_milliseconds() - start >= *limit) return condition(ETIMEDOUT);
  }
  return no_error;
}

Error close_without_waiting(Descriptor& device) {
  const int flags = ::fcntl(number_of(device), F_GETFL);
  if (flags >= 0) (void)::fcntl(number_of(device), F_SETFL, flags | O_NONBLOCK);
  // The port's close waits for its queue unless a signal interrupts the wait; the alarm
  // does, and the close then goes on and lets the queue go.
  const RepeatingAlarm alarm(100);
  return device.close();
}

}  // namespace lodrin
