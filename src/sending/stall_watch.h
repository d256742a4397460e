// Watching a serial port's line for a stall while lodrin writes to it and waits for it to
// drain (what is then said of it is in stall_report.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "system/port.h"

namespace lodrin {

// The line moves while the port takes bytes or its queue shrinks. Once it has stood for
// the port's own closing wait, it has stalled, whether lodrin was writing or waiting.
class StallWatch {
 public:
  explicit StallWatch(const Descriptor& device);

  // Looks again, after a write that took `bytes_taken` bytes (0 while only waiting).
  // Returns true once the line has stalled.
  bool has_stalled(std::size_t bytes_taken);

  // What the port said it held at the last look; nothing where it cannot say.
  std::optional<std::size_t> queued_in_port() const { return queued_; }
  // How long the line has stood since it last moved.
  std::uint64_t standing_for_milliseconds() const;

 private:
  const Descriptor& device_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t last_move_;
  std::optional<std::size_t> queued_;
};

}  // namespace lodrin
