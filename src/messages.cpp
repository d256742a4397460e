// Quoting of paths and arguments for messages.
#include "messages.h"

#include <algorithm>
#include <cstdio>

namespace lodrin {
namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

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

}  // namespace lodrin
