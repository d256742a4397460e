// How lodrin shows a path or an argument inside a message: as it is, or quoted when it
// holds a newline or another control character, so that one message stays one line.
#pragma once

#include <string>

namespace lodrin {

// `text` itself when every byte prints, else a shell-style $'...' quoting of it, with
// control characters, quotes and backslashes escaped.
std::string shown(const std::string& text);

}  // namespace lodrin
