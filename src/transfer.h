// The transfer: the file streamed through the frame encoder onto the device, block by
// block, with the progress line where a person watches, each write to a port bounded by the
// watch over its line, and on a port the wait for the frame to leave.
#pragma once

#include <cstdint>
#include <optional>

#include "line_watch.h"
#include "system_io.h"

namespace lodrin {

// How the transfer ended: which side failed and why, and how much went out.
struct Outcome {
  enum Side { none, input, device } failed_side = none;
  Error error = no_error;
  std::uint64_t bytes_sent = 0;           // of the file
  std::uint64_t frame_bytes_written = 0;  // taken by the device
  // For a line that stopped moving: the frame bytes made but never taken, and whether the
  // input still held more that was never read.
  bool stalled = false;
  std::uint64_t frame_bytes_not_taken = 0;
  bool input_left = false;
  // The queue emptied, but the drain after it did not end within the closing wait.
  bool drain_timed_out = false;
};

// Sends the frame from `input` to `device` and, on a port watched by `line`, waits for it
// to leave. A regular file named as the device is emptied only once the input has answered.
Outcome transfer(const Opened& input, const Opened& device, LineWatch* line);

// The frame bytes that the rest of `input` would have made before the end sequence, or
// nothing where the rest cannot be read.
std::optional<std::uint64_t> frame_bytes_of_rest(const Descriptor& input);

}  // namespace lodrin
