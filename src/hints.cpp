// The hints: which errors get one, and what it says.
#include "hints.h"

#include <cerrno>

namespace lodrin {

std::string hint_for(Error error, const DeviceKind& device) {
  // A regular file or a FIFO fails for ordinary reasons that the system's text explains.
  if (!device.is_character_device) return "";
  switch (error) {
    case EACCES:
      if (device.group.empty() || device.group == "root")
        return "lodrin: hint: serial ports usually belong to a group such as dialout (on Debian-based "
               "systems); add yourself to it and log in again\n";
      return "lodrin: hint: the port belongs to group " + device.group + "; add yourself to it (sudo usermod -aG " +
             device.group + " \"$USER\") and log in again\n";
    case EIO:
    case ENXIO:
      return "lodrin: hint: the adapter may have been unplugged\n";
    case EBUSY:
      return "lodrin: hint: another program holds the port\n";
    default:
      return "";
  }
}

}  // namespace lodrin
