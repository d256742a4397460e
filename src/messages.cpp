// The form of lodrin's messages: prefixes, quoted paths, sizes and durations.
#include "messages.h"

#include <algorithm>
#include <cstdio>

namespace lodrin {
namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

const char* program_name = "lodrin";

}  // namespace

std::string message_prefix() { return std::string(program_name) + ": "; }

void name_the_program(const char* name) { program_name = name; }

std::string usage_line(const std::string& arguments) {
  return std::string("Too few arguments. Please call ") + program_name + " " + arguments + "\n";
}

std::string error_line(const std::string& path, const std::string& reason) {
  return message_prefix() + shown(path) + ": " + reason + "\n";
}

std::string warning_line(const std::string& text) { return message_prefix() + "warning: " + text + "\n"; }

std::string hint_line(const std::string& text) { return message_prefix() + "hint: " + text + "\n"; }

std::string shown(const std::string& text) {
  if (std::none_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); }))
    return text;
  // The form a shell reads back as the same bytes, so the name can be pasted into a command.
  std::string quoted = "$'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\'': quoted += "\\'"; break;
      case '\\': quoted += "\\\\"; break;
      default:
        if (is_control(byte)) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02X", byte);
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "'";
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

}  // namespace lodrin
