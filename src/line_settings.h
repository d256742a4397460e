// Terminal line settings that would change the frame on its way out. lodrin never changes
// the settings; it only warns, and says how to fix them.
#pragma once

#include <string>

namespace lodrin {

// What a terminal's settings do to the bytes written to it, in platform-neutral terms.
struct LineSettings {
  bool output_processing = false;  // OPOST: the flags below take effect only with it
  bool newline_to_crlf = false;    // ONLCR
  bool carriage_return_to_newline = false;  // OCRNL
  bool newline_returns = false;    // ONLRET
  bool lowercase_to_uppercase = false;  // OLCUC
  bool expands_tabs = false;       // TABDLY set to expand tabs into spaces
  int character_bits = 8;          // CSIZE
};

// What the settings will do to the data, e.g. "output processing is on (onlcr)", or an
// empty string when they send every byte as it is.
std::string describe_alterations(const LineSettings& settings);

// The warning for `device`, one line ending in a newline, or empty when there is nothing
// to warn about.
std::string line_warning(const std::string& device, const LineSettings& settings);

}  // namespace lodrin
