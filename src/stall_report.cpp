// Words what a stalled line left unsent (see stall_report.h).
#include "stall_report.h"

#include <algorithm>

#include "messages.h"

namespace lodrin {

namespace {

// The part of the queue that the port threw away when told to: it never went. A port that
// counts whole buffers cannot say how much of it was real.
std::uint64_t discarded(const StallFacts& facts) {
  if (!facts.counts_exactly) return 0;
  const std::uint64_t before = std::min(facts.queued_before, facts.written);
  return before > facts.queued_after ? before - facts.queued_after : 0;
}

}  // namespace

std::uint64_t bytes_left_with_port(const StallFacts& facts) {
  const std::uint64_t held = facts.counts_exactly ? facts.queued_after : std::max(facts.queued_before, facts.queued_after);
  return std::min(held, facts.written - discarded(facts));
}

std::string stall_reason(const StallFacts& facts) {
  const std::uint64_t not_sent = facts.never_taken + discarded(facts);
  const std::uint64_t maybe = bytes_left_with_port(facts);
  const std::string unknown_rest = facts.rest_unknown ? ", and whatever the input still held," : "";
  std::string reason;
  if (facts.at_least && maybe == 0) {
    const bool one = not_sent == 1 && !facts.rest_unknown;
    reason = "at least " + std::to_string(not_sent) + (one ? " byte" : " bytes") + " of the frame" + unknown_rest +
             (one ? " was" : " were") + " not sent";
  } else if (maybe == 0) {
    reason = std::to_string(not_sent) + " bytes of the frame" + unknown_rest + " were not sent";
  } else if (not_sent == 0 && !facts.rest_unknown) {
    reason = "up to " + std::to_string(maybe) + " bytes of the frame may not have been sent (the port could not "
             "discard them)";
  } else {
    reason = std::to_string(not_sent) + " bytes of the frame" + unknown_rest + " were not sent, and up to " +
             std::to_string(maybe) + " more may not have been (the port could not discard them)";
  }
  return reason + ": the line did not move for " + std::to_string((facts.stalled_milliseconds + 500) / 1000) + " s";
}

std::string queued_in_port_figure(std::size_t queued, std::uint64_t written, bool counts_exactly) {
  const std::uint64_t shown = std::min<std::uint64_t>(queued, written);
  if (shown == 0) return "";
  return (counts_exactly ? "" : "up to ") + format_size(static_cast<double>(shown)) + " still queued";
}

}  // namespace lodrin
