// Formats and paces the status line.
#include "status_line.h"

#include "messages.h"

namespace lodrin {
namespace {

constexpr std::uint64_t first_draw_after = 1000;  // milliseconds
constexpr std::uint64_t redraw_every = 100;       // milliseconds
// A serial line that takes nothing for this long is standing, not merely slow: a person
// should see it long before the stall limit ends the run.
constexpr std::uint64_t standing_after = 3000;    // milliseconds

// Carriage return to redraw in place, and "erase to end of line" for a shorter line.
constexpr char carriage_return[] = "\r";
constexpr char erase_rest[] = "\033[K";

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) text += (index == 0 ? "" : ", ") + parts[index];
  return text;
}

}  // namespace

void PieceSizer::record(std::size_t bytes, std::uint64_t milliseconds) {
  // A short piece at the end of a block says nothing about the device's speed.
  if (bytes < piece_) return;
  if (milliseconds < 20 && piece_ < largest) piece_ *= 2;
  if (milliseconds > 100 && piece_ > smallest) piece_ /= 2;
}

StatusLine::StatusLine(std::optional<std::uint64_t> total, std::uint64_t start_milliseconds)
    : total_(total), start_(start_milliseconds) {}

std::vector<std::string> StatusLine::figures(std::uint64_t bytes_sent, std::uint64_t now_milliseconds) const {
  const std::uint64_t elapsed = now_milliseconds > start_ ? now_milliseconds - start_ : 0;
  const double rate = elapsed > 0 ? static_cast<double>(bytes_sent) * 1000.0 / static_cast<double>(elapsed) : 0.0;
  // A file that grows while it is sent has no total any more once it passes its size.
  const bool total_holds = total_ && bytes_sent <= *total_;
  std::vector<std::string> parts;
  std::string amount = format_size(static_cast<double>(bytes_sent));
  if (total_holds) {
    const std::uint64_t total = *total_;
    const std::uint64_t percent = total > 0 ? bytes_sent * 100 / total : 100;
    amount += " of " + format_size(static_cast<double>(total)) + " (" + std::to_string(percent) + "%)";
  }
  parts.push_back(amount);
  if (standing_for_ >= standing_after) {
    parts.push_back("the line has not moved for " + std::to_string(standing_for_ / 1000) + " s");
  } else {
    parts.push_back(format_size(rate) + "/s");
    if (total_holds && rate > 0) {
      const double seconds_left = static_cast<double>(*total_ - bytes_sent) / rate;
      parts.push_back(format_duration(static_cast<std::uint64_t>(seconds_left + 0.5)) + " left");
    }
  }
  if (!queued_in_port_.empty()) parts.push_back(queued_in_port_);
  return parts;
}

std::string fit_to_width(const std::vector<std::string>& figures, unsigned width) {
  if (width == 0) return message_prefix() + joined(figures, figures.size());
  const std::size_t room = width - 1;
  for (std::size_t count = figures.size(); count > 0; --count) {
    const std::string text = message_prefix() + joined(figures, count);
    if (text.size() <= room) return text;
  }
  const std::string bare = figures.empty() ? "" : figures.front();
  return bare.substr(0, room);
}

std::string StatusLine::update(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width) {
  if (now_milliseconds < start_ + first_draw_after) return "";
  if (last_drawn_ && now_milliseconds < *last_drawn_ + redraw_every) return "";
  last_drawn_ = now_milliseconds;
  return draw(bytes_sent, now_milliseconds, width);
}

std::string StatusLine::finish(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width) {
  if (!last_drawn_) return "";
  return draw(bytes_sent, now_milliseconds, width) + "\n";
}

std::string StatusLine::draw(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width) const {
  return carriage_return + fit_to_width(figures(bytes_sent, now_milliseconds), width) + erase_rest;
}

}  // namespace lodrin
