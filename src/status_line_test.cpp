// Unit tests for the status line: its figures, and when it is drawn.
#include "status_line.h"

#include "stall_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>
#include <string>

namespace {

using lodrin::StatusLine;

// The figures as one text, as the status line shows them when the width is unknown.
std::string described(const StatusLine& line, std::uint64_t bytes_sent, std::uint64_t now_milliseconds) {
  return lodrin::fit_to_width(line.figures(bytes_sent, now_milliseconds), 0).substr(std::string("lodrin: ").size());
}

TEST(StatusLine, DescribesKnownAndUnknownTotals) {
  const StatusLine known(4 * 1024 * 1024, 0);
  // 1 MiB in 2 s: 512 KiB/s, and 3 MiB left take 6 s.
  EXPECT_EQ(described(known, 1024 * 1024, 2000), "1.0 MiB of 4.0 MiB (25%), 512.0 KiB/s, 0:06 left");
  const StatusLine from_a_pipe(std::nullopt, 0);
  EXPECT_EQ(described(from_a_pipe, 1024 * 1024, 2000), "1.0 MiB, 512.0 KiB/s");
  const StatusLine empty_file(0, 0);
  EXPECT_EQ(described(empty_file, 0, 2000), "0 B of 0 B (100%), 0 B/s");
}

// A line that takes nothing for a few seconds is named as standing, with the seconds
// counted, in place of a rate and a time left that would mean nothing.
TEST(StatusLine, TellsOfASerialLineThatStands) {
  struct Case {
    std::uint64_t standing_milliseconds;
    const char* queued;
    const char* described;
  };
  const Case cases[] = {
      {0, "", "0 B of 1.0 MiB (0%), 0 B/s"},
      {2999, "", "0 B of 1.0 MiB (0%), 0 B/s"},
      {3000, "", "0 B of 1.0 MiB (0%), the line has not moved for 3 s"},
      {12400, "", "0 B of 1.0 MiB (0%), the line has not moved for 12 s"},
      {12400, "4.0 KiB still queued", "0 B of 1.0 MiB (0%), the line has not moved for 12 s, 4.0 KiB still queued"},
  };
  for (const Case& c : cases) {
    StatusLine line(1024 * 1024, 0);
    line.set_standing_for(c.standing_milliseconds);
    line.set_queued_in_port(c.queued);
    EXPECT_EQ(described(line, 0, 20000), c.described);
  }
  // Bytes moving again: back to the rate.
  StatusLine line(1024 * 1024, 0);
  line.set_standing_for(5000);
  line.set_standing_for(0);
  EXPECT_EQ(described(line, 512 * 1024, 1000), "512.0 KiB of 1.0 MiB (50%), 512.0 KiB/s, 0:01 left");
}

TEST(StatusLine, WaitsASecondThenRedrawsAtMostTenTimesASecond) {
  StatusLine line(1000, 5000);
  EXPECT_EQ(line.finish(10, 5500), "") << "nothing drawn, nothing to clean up";
  EXPECT_EQ(line.update(10, 5999), "");
  const std::string first = line.update(100, 6000);
  EXPECT_EQ(first.rfind("\rlodrin: 100 B of 1000 B (10%)", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 3), "\033[K");
  EXPECT_EQ(line.update(200, 6099), "");
  EXPECT_NE(line.update(200, 6100), "");
  const std::string last = line.finish(1000, 6200);
  EXPECT_EQ(last.rfind("\rlodrin: 1000 B of 1000 B (100%)", 0), 0u) << last;
  EXPECT_EQ(last.back(), '\n');
}

TEST(PieceSizer, ShrinksOnASlowLineAndGrowsOnAFastDevice) {
  lodrin::PieceSizer sizer;
  EXPECT_EQ(sizer.next_piece(), 1024u);
  sizer.record(1024, 500);  // a slow line: halve
  sizer.record(512, 500);
  EXPECT_EQ(sizer.next_piece(), 256u);
  for (int i = 0; i < 10; ++i) sizer.record(sizer.next_piece(), 1000);
  EXPECT_EQ(sizer.next_piece(), 64u) << "never below the smallest piece";
  sizer.record(10, 0);  // the short tail of a block: no verdict
  EXPECT_EQ(sizer.next_piece(), 64u);
  sizer.record(64, 50);  // between the bounds: keep
  EXPECT_EQ(sizer.next_piece(), 64u);
  for (int i = 0; i < 12; ++i) sizer.record(sizer.next_piece(), 1);
  EXPECT_EQ(sizer.next_piece(), 64u << 12);
}

}  // namespace

namespace {

// A line wider than the terminal wraps, and every redraw then scrolls the screen.
TEST(StatusLine, FitsTheTerminalWidth) {
  const std::vector<std::string> figures = {"1.0 MiB of 4.0 MiB (25%)", "512.0 KiB/s", "0:06 left"};
  const std::pair<unsigned, const char*> cases[] = {
      {0, "lodrin: 1.0 MiB of 4.0 MiB (25%), 512.0 KiB/s, 0:06 left"},
      {80, "lodrin: 1.0 MiB of 4.0 MiB (25%), 512.0 KiB/s, 0:06 left"},
      {57, "lodrin: 1.0 MiB of 4.0 MiB (25%), 512.0 KiB/s, 0:06 left"},  // 56 characters and a free column
      {56, "lodrin: 1.0 MiB of 4.0 MiB (25%), 512.0 KiB/s"},  // one column short
      {40, "lodrin: 1.0 MiB of 4.0 MiB (25%)"},
      {30, "1.0 MiB of 4.0 MiB (25%)"},
      {10, "1.0 MiB o"},
      {1, ""},
  };
  for (const auto& [width, text] : cases) {
    SCOPED_TRACE(width);
    EXPECT_EQ(lodrin::fit_to_width(figures, width), text);
  }
}

// While a serial port drains its queue after the last write, the line says how much waits.
TEST(StatusLine, ShowsWhatIsQueuedInThePort) {
  StatusLine line(1024 * 1024, 0);
  line.set_queued_in_port(lodrin::queued_in_port_figure(1536, 4096, true));
  EXPECT_EQ(described(line, 1024 * 1024, 2000), "1.0 MiB of 1.0 MiB (100%), 512.0 KiB/s, 0:00 left, 1.5 KiB still queued");
  line.set_queued_in_port(lodrin::queued_in_port_figure(0, 4096, true));
  EXPECT_EQ(described(line, 1024 * 1024, 2000), "1.0 MiB of 1.0 MiB (100%), 512.0 KiB/s, 0:00 left");
}

// A file that grows while it is sent must never show more than 100 %.
TEST(StatusLine, GrowingFileShowsBytesOnceItPassesItsSize) {
  const StatusLine line(1000, 0);
  const std::pair<std::uint64_t, const char*> cases[] = {
      {999, "999 B of 1000 B (99%), 500 B/s, 0:00 left"},
      {1000, "1000 B of 1000 B (100%), 500 B/s, 0:00 left"},
      {1001, "1001 B, 500 B/s"},
      {5000, "4.9 KiB, 2.4 KiB/s"},
  };
  for (const auto& [sent, text] : cases) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(described(line, sent, 2000), text);
  }
}

}  // namespace
