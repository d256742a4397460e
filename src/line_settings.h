// Terminal line settings that would change the frame on its way out. lodrin never changes
// the settings; it only warns, and says how to fix them.
#pragma once

#include <string>

#include "platform.h"

namespace lodrin {

// What a terminal's settings do to the bytes written to it, in platform-neutral terms.
// Only settings that really change, drop or add bytes are here: onlret, for one, only
// moves the driver's idea of the column, and changes a byte only together with onocr.
struct LineSettings {
  bool output_processing = false;           // OPOST: the flags below take effect only with it
  bool newline_to_crlf = false;             // ONLCR
  bool carriage_return_to_newline = false;  // OCRNL
  bool no_carriage_return_at_column_0 = false;  // ONOCR: drops such a carriage return
  bool lowercase_to_uppercase = false;      // OLCUC
  bool expands_tabs = false;                // TABDLY set to expand tabs into spaces
  bool adds_fill_characters = false;        // OFILL with a delay, where the system has fill characters
  bool drops_end_of_transmission = false;   // ONOEOT (BSDs, macOS): drops each byte 04
  int character_bits = 8;                   // CSIZE
  bool echoes_input = false;                // ECHO with CREAD: what the device sends back goes out again
  // Exactly what macOS gives a port when its first program opens it (9600 baud, CS8,
  // CREAD, HUPCL, nothing else): settings made before, by a program that has closed it
  // since (stty), are gone.
  bool at_open_defaults = false;
};

// What the settings will do to the data, e.g. "output processing will change bytes
// (onlcr)", or an empty string when they send every byte as it is.
std::string describe_alterations(const LineSettings& settings);

// The warning for `device`, one line ending in a newline, or empty when there is nothing
// to warn about. `shown_device` is the path as messages show it. On the person's own
// terminal, the stty fix would leave their shell raw, so another way is suggested. The
// fix is written for `platform`'s stty.
std::string line_warning(const std::string& shown_device, const LineSettings& settings, bool is_own_terminal,
                         Platform platform = this_platform());

}  // namespace lodrin
