// Unit tests for what a stalled line's message says: every count true, never more than the
// frame holds, "up to" where the port cannot be exact, and the rest of a pipe left uncounted.
#include "stall_report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using lodrin::StallFacts;

StallFacts facts(std::uint64_t never_taken, std::uint64_t written, std::uint64_t before, std::uint64_t after,
                 bool exact = true, bool rest_unknown = false) {
  StallFacts stall;
  stall.never_taken = never_taken;
  stall.written = written;
  stall.queued_before = before;
  stall.queued_after = after;
  stall.counts_exactly = exact;
  stall.rest_unknown = rest_unknown;
  stall.stalled_milliseconds = 30000;
  return stall;
}

TEST(StallReason, CountsOnlyWhatIsKnown) {
  const std::string could_not = " (the port could not discard them)";
  const struct {
    const char* name;
    StallFacts facts;
    std::string reason;
  } cases[] = {
      {"waiting to drain, queue discarded", facts(0, 3003, 3003, 0), "3003 bytes of the frame were not sent"},
      {"blocked in a write, queue discarded", facts(1000, 5000, 4096, 0), "5096 bytes of the frame were not sent"},
      {"a queue count beyond what was written", facts(0, 100, 500, 0), "100 bytes of the frame were not sent"},
      {"whole buffers counted, nothing discarded, waiting to drain", facts(0, 65781, 71680, 71680, false),
       "up to 65781 bytes of the frame may not have been sent" + could_not},
      {"whole buffers counted, blocked in a write", facts(900000, 163840, 163840, 163840, false),
       "900000 bytes of the frame were not sent, and up to 163840 more may not have been" + could_not},
      {"part discarded, part kept", facts(10, 100, 50, 20), "40 bytes of the frame were not sent, and up to 20 more may not have been" + could_not},
      {"the rest of a pipe", facts(2, 100, 0, 0, true, true),
       "2 bytes of the frame, and whatever the input still held, were not sent"},
      {"the rest of a pipe, part kept", facts(2, 100, 30, 30, false, true),
       "2 bytes of the frame, and whatever the input still held, were not sent, and up to 30 more may not have "
       "been" + could_not},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lodrin::stall_reason(c.facts), c.reason + ": the line did not move for 30 s");
  }
}

// Where the discard reaches bytes the counts leave out (macOS's drivers), or the drain did
// not end, the count is a lower bound and says so.
TEST(StallReason, SaysAtLeastWhereTheDriverHoldsMore) {
  StallFacts blocked = facts(1000, 5000, 1024, 0);
  blocked.at_least = true;
  EXPECT_EQ(lodrin::stall_reason(blocked), "at least 2024 bytes of the frame were not sent: the line did not move for 30 s");
  StallFacts drained = facts(1, 3003, 0, 0);
  drained.at_least = true;
  EXPECT_EQ(lodrin::stall_reason(drained), "at least 1 byte of the frame was not sent: the line did not move for 30 s");
}

TEST(StallReason, PortKeepsBytesOnlyWhereItSaysSo) {
  EXPECT_EQ(lodrin::bytes_left_with_port(facts(0, 3003, 3003, 0)), 0u);
  EXPECT_EQ(lodrin::bytes_left_with_port(facts(0, 65781, 71680, 71680, false)), 65781u);
  EXPECT_EQ(lodrin::bytes_left_with_port(facts(10, 100, 50, 20)), 20u);
}

TEST(StallReason, QueuedInPortFigureNeverExceedsWhatWasWritten) {
  EXPECT_EQ(lodrin::queued_in_port_figure(1536, 4096, true), "1.5 KiB still queued");
  EXPECT_EQ(lodrin::queued_in_port_figure(81920, 65536, false), "up to 64.0 KiB still queued");
  EXPECT_EQ(lodrin::queued_in_port_figure(81920, 65536, true), "64.0 KiB still queued");
  EXPECT_EQ(lodrin::queued_in_port_figure(0, 65536, true), "");
}

}  // namespace
