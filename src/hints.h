// Short hints for the errors whose system text alone leaves a person stuck at a serial
// port. The decision is pure: the caller gathers the facts, and this says what fits them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "system/platform.h"
#include "system/error.h"
#include "system/facts.h"

namespace lodrin {

// What lodrin knows about the device when an error happens.
struct DeviceKind {
  bool is_character_device = false;
  PortKind port = PortKind::not_serial;
  bool failed_while_opening = false;  // else while writing or closing
  bool is_missing_port = false;       // a name in the device directory that does not exist
  std::optional<NodeAccess> access;   // looked up for "Permission denied" only
  std::vector<std::string> ports_present;  // looked up for a missing port only, all of them
  std::optional<BusyPort> busy;            // looked up for a busy port only
  std::string shown_path;                  // as messages show it, for the commands a hint gives
  Platform platform = Platform::Linux;     // whose commands and names the hint uses
};

// One line, "lodrin: hint: ...\n", or an empty string when the reason says enough.
std::string hint_for(Error error, const DeviceKind& device);

// After no answer came from a board: the other programs that have the port open, any of
// which may have read the answer first (a monitor left open), or where the system cannot
// say, its command that shows them. Empty where nobody else is known to hold the port.
std::string answer_taken_hint(const BusyPort& port, const std::string& shown_path, Platform platform);

}  // namespace lodrin
