// Short hints for the errors whose system text alone leaves a person stuck at a serial port.
#pragma once

#include <string>

#include "system_io.h"

namespace lodrin {

// What lodrin knows about the device when an error happens.
struct DeviceKind {
  bool is_character_device = false;
  std::string group;  // the device's group name, where it could be found
};

// One line, "lodrin: hint: ...\n", or an empty string when the reason says enough.
std::string hint_for(Error error, const DeviceKind& device);

}  // namespace lodrin
