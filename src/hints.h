// Short hints for the errors whose system text alone leaves a person stuck at a serial
// port. The decision is pure: the caller gathers the facts, and this says what fits them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "system_io.h"

namespace lodrin {

// What lodrin knows about the device when an error happens.
struct DeviceKind {
  bool is_character_device = false;
  bool is_serial_hardware = false;    // a port of a driver for real hardware, not a pseudo-terminal
  bool has_no_chip = false;           // such a port where the system found no hardware
  bool chip_unknown = false;          // a port known by its name only, its hardware unknown
  bool failed_while_opening = false;  // else while writing or closing
  bool is_missing_port = false;       // a name in the device directory that does not exist
  std::optional<NodeAccess> access;   // looked up for "Permission denied" only
  std::vector<std::string> ports_present;  // looked up for a missing port only
  std::optional<BusyPort> busy;            // looked up for a busy port only
  std::string shown_path;                  // as messages show it, for the commands a hint gives
  Platform platform = this_platform();     // whose commands and names the hint uses
};

// One line, "lodrin: hint: ...\n", or an empty string when the reason says enough.
std::string hint_for(Error error, const DeviceKind& device);

}  // namespace lodrin
