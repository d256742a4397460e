// The hints: which errors get one, and what it says.
#include "hints.h"

#include <cerrno>

#include "messages.h"

namespace lodrin {
namespace {

// Who may write, when joining the port's group would not help.
std::string only_some_may_write(const NodeAccess& access) {
  if (access.group_may_write) {
    return hint_line("only root and members of group root may write to this port; run as root, or ask an "
                "administrator to give the port to a group such as dialout");
  }
  if (access.owner == "root" || access.owner.empty())
    return hint_line("only root may write to this port; run as root, or ask an administrator for access");
  return hint_line("only its owner, " + access.owner + ", and root may write to this port");
}

std::string permission_hint(const DeviceKind& device) {
  // FreeBSD's dial-in node ttyU0 is root's alone; the callout node cuaU0 is for group dialer.
  if (device.platform == Platform::FreeBSD) {
    if (const std::optional<std::string> twin = callout_twin(device.shown_path, device.platform))
      return hint_line("this dial-in port is for root alone; send to its callout port, " + *twin + ", instead");
  }
  if (!device.access || device.access->group.empty()) {
    return hint_line("serial ports usually belong to a group such as dialout (on Debian-based systems); add yourself "
                "to it and log in again");
  }
  const NodeAccess& access = *device.access;
  const std::string& group = access.group;
  if (!access.group_may_write || group == "root") return only_some_may_write(access);
  if (access.process_has_group) {
    return hint_line("this process is already in group " + group +
                ", which may write to the port; something else denies access, such as an access "
                "control list or a security module");
  }
  if (access.user_listed_in_group) {
    return hint_line("you are in group " + group + ", but this session began before you were added; log in again, or "
                "run: newgrp " + group);
  }
  return hint_line("the port belongs to group " + group + "; add yourself to it (" +
              join_group_command(group, device.platform) + ") and log in again");
}

std::string missing_port_hint(const std::vector<std::string>& ports) {
  // A hint of one line: a machine with dozens of ports gets the first few and a count.
  constexpr std::size_t most_shown = 8;
  if (ports.empty()) return hint_line("no serial ports found on this machine; is the adapter plugged in?");
  std::string list;
  for (std::size_t index = 0; index < ports.size() && index < most_shown; ++index)
    list += (list.empty() ? "" : ", ") + ports[index];
  if (ports.size() > most_shown) list += ", and " + std::to_string(ports.size() - most_shown) + " more";
  return hint_line("serial ports on this machine: " + list);
}

// The line failed, or never answered: whose fault that is depends on what is behind it.
std::string line_gone_hint(Error error, const DeviceKind& device) {
  const bool io_error = error.condition == EIO;
  switch (device.port) {
    case PortKind::not_serial:
      // A pseudo-terminal whose other side closed, or a node with nothing behind it such as
      // /dev/tty without a controlling terminal: no adapter to blame.
      return io_error && !device.failed_while_opening ? hint_line("the other end of the line has closed") : "";
    case PortKind::empty_slot:
      if (io_error) return hint_line("no hardware answers at this port; is it the right one?");
      break;
    case PortKind::named_port:
      // Where the system cannot say whether a chip is there, both causes are named.
      if (io_error)
        return hint_line("no hardware answers at this port: its adapter may have been unplugged, or it may be the wrong port");
      break;
    case PortKind::serial_port:
      break;
  }
  return hint_line("the adapter may have been unplugged");
}

// A node that many programs have open is not one that one of them took for itself, so
// holders are named only when there are few.
constexpr std::size_t most_named = 3;

// "tio (pid 812), picocom (pid 900)".
std::string holder_names(const std::vector<PortHolder>& holders) {
  std::string names;
  for (const PortHolder& holder : holders)
    names += (names.empty() ? "" : ", ") + holder.name + " (pid " + std::to_string(holder.process) + ")";
  return names;
}

std::string busy_hint(const DeviceKind& device) {
  const std::optional<BusyPort>& busy = device.busy;
  std::string text = "another program holds the port";
  if (busy && !busy->holders.empty() && busy->holders.size() <= most_named) {
    text += ": " + holder_names(busy->holders);
  } else if (const std::string command = who_holds_command(device.shown_path, device.platform); !command.empty()) {
    // Where lodrin cannot look for itself, the system's own tool can.
    text += "; see which with: " + command;
  }
  if (busy && busy->modem_manager_may_probe) {
    text += "; ModemManager probes new ttyACM and ttyUSB ports for a few seconds after they are plugged in: "
            "try again shortly, or keep it off this port with the udev property ID_MM_DEVICE_IGNORE=1";
  }
  return hint_line(text);
}

}  // namespace

std::string hint_for(Error error, const DeviceKind& device) {
  if (error.condition == ENOENT && device.is_missing_port) return missing_port_hint(device.ports_present);
  // FreeBSD's cuaU0.init holds the settings cuaU0 starts with: no port to send to.
  if (const std::optional<std::string> port = port_of_settings_node(device.shown_path, device.platform))
    return hint_line("this node holds the settings of " + *port + ", and takes no data; send to " + *port + " instead");
  // A regular file or a FIFO fails for ordinary reasons that the system's text explains.
  if (!device.is_character_device) return "";
  switch (error.condition) {
    case EACCES:
      return permission_hint(device);
    case EIO:
    case ENXIO:
    case ENODEV:
      return line_gone_hint(error, device);
    case EPERM:
      // A USB device that was de-authorised while in use refuses writes this way.
      return device.port != PortKind::not_serial && !device.failed_while_opening ? hint_line("the adapter may have been unplugged")
                                                                                   : "";
    case EBUSY:
      return busy_hint(device);
    default:
      return "";
  }
}

std::string answer_taken_hint(const BusyPort& port, const std::string& shown_path, Platform platform) {
  const std::string taken = "may have read the answer first";
  if (!port.holders.empty()) {
    const bool one = port.holders.size() == 1;
    const std::string who = port.holders.size() <= most_named ? ": " + holder_names(port.holders) : "";
    return hint_line((one ? "another program has the port open, and " : "other programs have the port open, and ") +
                     taken + who);
  }
  const std::string command = who_holds_command(shown_path, platform);
  if (command.empty()) return "";
  return hint_line("a program that has the port open " + taken + "; see which with: " + command);
}

}  // namespace lodrin
