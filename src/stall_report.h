// What a stalled line left unsent, said truthfully: the facts gathered when the line stood
// still, and the words for them in the failure message and the status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lodrin {

// What is known when the line has stalled, in bytes of the frame.
struct StallFacts {
  std::uint64_t never_taken = 0;   // the port never took them, so they certainly did not go
  bool rest_unknown = false;       // the input was not read to its end, and cannot be counted
  std::uint64_t written = 0;       // what the port took
  std::uint64_t queued_before = 0;  // what the port said it held when the line stalled
  std::uint64_t queued_after = 0;   // what it still held after being told to discard it
  bool counts_exactly = true;      // false: its counts are upper bounds (whole buffers)
  std::uint64_t stalled_milliseconds = 0;
  // The port may have thrown away more than its counts show (a driver that holds bytes its
  // queue count leaves out, or a drain that did not end): what is said is a lower bound.
  bool at_least = false;
};

// Bytes the port may still hold and send, or drop, after lodrin has gone: counted only as
// "up to", never beyond what it was given.
std::uint64_t bytes_left_with_port(const StallFacts& facts);

// The reason in the failure message, e.g. "512 bytes of the frame were not sent: the line
// did not move for 30 s". It never counts more than the frame holds, and gives a count
// it cannot be sure of as "up to".
std::string stall_reason(const StallFacts& facts);

// The figure for the status line while the frame drains, such as "1.5 KiB still queued":
// never more than was written, and "up to" where the port counts whole buffers. Empty when
// nothing is queued.
std::string queued_in_port_figure(std::size_t queued, std::uint64_t written, bool counts_exactly);

}  // namespace lodrin
