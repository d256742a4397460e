// The facts behind the hints, looked up only once something has failed: what a path is,
// who may write to it, who holds it, and which ports the machine has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system/open.h"

namespace lodrin {

// True when `path` names a character device, such as a serial port.
bool is_character_device(const char* path);

// What is behind the device `path` names, for a device that would not open.
PortKind port_kind_at(const char* path);

// Who may write to a device node, and how this process and its user stand to its group.
struct NodeAccess {
  std::string owner;  // user name, or the number where it has none
  std::string group;  // group name, or empty where it has none
  bool group_may_write = false;
  bool process_has_group = false;     // as its effective or a supplementary group
  bool user_listed_in_group = false;  // in the group database, perhaps only since this login
};

// The facts above for `path`, or nothing when it cannot be examined.
std::optional<NodeAccess> node_access(const char* path);

// A program that has a device open.
struct PortHolder {
  std::string name;
  std::int64_t process = 0;
};

// What is known about a port that refused to open because another program holds it for
// itself.
struct BusyPort {
  // The other programs that have it open, of those the system lets this process see.
  std::vector<PortHolder> holders;
  // ModemManager runs, and the port is one of the kinds it probes just after plug-in.
  bool modem_manager_may_probe = false;
};
BusyPort busy_port_facts(const char* path);

// The serial ports this machine has, by their stable names first (/dev/serial/by-id), then
// the ports in the device directory that have hardware behind them or may have, in reading
// order: for the hint after a missing port, and for the shells' completion.
std::vector<std::string> serial_ports_present();

}  // namespace lodrin
