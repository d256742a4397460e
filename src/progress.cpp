// Formats and paces the progress line.
#include "progress.h"

#include <cstdio>

namespace lodrin {
namespace {

constexpr std::uint64_t first_draw_after = 1000;  // milliseconds
constexpr std::uint64_t redraw_every = 100;       // milliseconds
// A line that takes nothing for this long is standing, not merely slow: a person should see
// it long before the stall limit ends the run.
constexpr std::uint64_t standing_after = 3000;    // milliseconds

// Carriage return to redraw in place, and "erase to end of line" for a shorter line.
constexpr char carriage_return[] = "\r";
constexpr char erase_rest[] = "\033[K";
constexpr char line_prefix[] = "lodrin: ";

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

std::string format_size(double bytes) {
  const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  unsigned unit = 0;
  while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  else
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string format_duration(std::uint64_t seconds) {
  const auto hours = static_cast<unsigned long long>(seconds / 3600);
  const auto minutes = static_cast<unsigned>(seconds / 60 % 60);
  const auto rest = static_cast<unsigned>(seconds % 60);
  char text[48];
  if (hours > 0)
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", hours, minutes, rest);
  else
    std::snprintf(text, sizeof text, "%u:%02u", minutes, rest);
  return text;
}

ProgressLine::ProgressLine(std::optional<std::uint64_t> total, std::uint64_t start_milliseconds)
    : total_(total), start_(start_milliseconds) {}

std::vector<std::string> ProgressLine::figures(std::uint64_t bytes_sent, std::uint64_t now_milliseconds) const {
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
  if (line_still_ >= standing_after) {
    parts.push_back("the line has not moved for " + std::to_string(line_still_ / 1000) + " s");
  } else {
    parts.push_back(format_size(rate) + "/s");
    if (total_holds && rate > 0) {
      const double seconds_left = static_cast<double>(*total_ - bytes_sent) / rate;
      parts.push_back(format_duration(static_cast<std::uint64_t>(seconds_left + 0.5)) + " left");
    }
  }
  if (!still_queued_.empty()) parts.push_back(still_queued_);
  return parts;
}

std::string ProgressLine::describe(std::uint64_t bytes_sent, std::uint64_t now_milliseconds) const {
  const std::vector<std::string> parts = figures(bytes_sent, now_milliseconds);
  return joined(parts, parts.size());
}

std::string fit_to_width(const std::vector<std::string>& figures, unsigned width) {
  if (width == 0) return line_prefix + joined(figures, figures.size());
  const std::size_t room = width - 1;
  for (std::size_t count = figures.size(); count > 0; --count) {
    const std::string text = line_prefix + joined(figures, count);
    if (text.size() <= room) return text;
  }
  const std::string bare = figures.empty() ? "" : figures.front();
  return bare.substr(0, room);
}

std::string ProgressLine::update(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width) {
  if (now_milliseconds < start_ + first_draw_after) return "";
  if (last_drawn_ && now_milliseconds < *last_drawn_ + redraw_every) return "";
  last_drawn_ = now_milliseconds;
  return draw(bytes_sent, now_milliseconds, width);
}

std::string ProgressLine::finish(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width) {
  if (!last_drawn_) return "";
  return draw(bytes_sent, now_milliseconds, width) + "\n";
}

std::string ProgressLine::draw(std::uint64_t bytes_sent, std::uint64_t now_milliseconds, unsigned width) const {
  return carriage_return + fit_to_width(figures(bytes_sent, now_milliseconds), width) + erase_rest;
}

}  // namespace lodrin
