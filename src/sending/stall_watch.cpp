// Watches the line of a serial port (see stall_watch.h).
#include "sending/stall_watch.h"

#include "system/clock.h"

namespace lodrin {

StallWatch::StallWatch(const Descriptor& device)
    : device_(device),
      limit_(closing_wait_milliseconds(device)),
      last_move_(monotonic_milliseconds()),
      queued_(bytes_queued(device)) {}

bool StallWatch::has_stalled(std::size_t bytes_taken) {
  const std::uint64_t now = monotonic_milliseconds();
  const std::optional<std::size_t> queued = bytes_queued(device_);
  if (bytes_taken > 0 || (queued && queued_ && *queued < *queued_)) last_move_ = now;
  queued_ = queued;
  return limit_ && now - last_move_ >= *limit_;
}

std::uint64_t StallWatch::standing_for_milliseconds() const { return monotonic_milliseconds() - last_move_; }

}  // namespace lodrin
