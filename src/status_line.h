// The status line a person sees on their terminal during a long transfer: its figures, its
// pace, and its fit to the width. Pure: the caller passes the clock readings in and writes
// the text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lodrin {

class StatusLine {
 public:
  // `total` is the file's size where it is known (a regular file), nothing for a pipe.
  StatusLine(std::optional<std::uint64_t> total, std::uint64_t start_milliseconds);

  // The text that redraws the line now, or an empty string while it should not be drawn:
  // during the first second, and within a tenth of a second of the last redraw. The line
  // fits in `width` columns, where that is known (0: unknown).
  std::string update(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width = 0);

  // Leaves the terminal clean after the transfer, whether it ended well or not: the final
  // figures and a newline if the line was ever drawn, else nothing.
  std::string finish(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width = 0);

  bool was_drawn() const { return last_drawn_.has_value(); }

  // What is written but waits in the port to go out on the serial line, such as "1.5 KiB
  // still queued", shown after the figures while the transfer waits for it; empty for none.
  void set_queued_in_port(std::string figure) { queued_in_port_ = std::move(figure); }

  // How long the serial line has stood, taking no byte. From a few seconds on, the status
  // line says so and counts them, in place of the rate and the time left, which would mean
  // nothing.
  void set_standing_for(std::uint64_t milliseconds) { standing_for_ = milliseconds; }

  // The figures, most important first, e.g. "1.5 MiB of 3.0 MiB (50%)", "12.0 KiB/s",
  // "2:08 left". Once a growing file has passed the size it had at the start, only bytes.
  std::vector<std::string> figures(std::uint64_t bytes_sent, std::uint64_t now_milliseconds) const;

 private:
  // The line redrawn in place over the previous one.
  std::string draw(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width) const;

  std::optional<std::uint64_t> total_;
  std::uint64_t start_;
  std::optional<std::uint64_t> last_drawn_;
  std::string queued_in_port_;
  std::uint64_t standing_for_ = 0;
};

// How much to write at a time while the status line is shown. A whole block can take
// minutes on a slow serial line, and the status line can only move between writes, so pieces
// shrink until each takes well under a tenth of a second, and grow back on a fast device,
// where many small writes would cost time.
class PieceSizer {
 public:
  std::size_t next_piece() const { return piece_; }
  // Records that the last piece of `bytes` took `milliseconds` to write.
  void record(std::size_t bytes, std::uint64_t milliseconds);

 private:
  static constexpr std::size_t smallest = 64;
  static constexpr std::size_t largest = std::size_t{1} << 30;
  std::size_t piece_ = 1024;
};

// The message prefix and as many of `figures` as fit in `width` columns, leaving the last column
// free so that the terminal never wraps; the least important go first, then the prefix,
// then the text is cut. A width of 0 means unknown: everything is kept.
std::string fit_to_width(const std::vector<std::string>& figures, unsigned width);

}  // namespace lodrin
