// What Linux says about its character devices in /sys: whether a node is a port of a
// serial driver, whether a chip answers there, and which driver it has.
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "system/posix/posix_internal.h"

namespace lodrin {
namespace {

// What the symbolic link `path` points to, or empty where it is none.
std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return "";
  return std::string(target, static_cast<std::size_t>(length));
}

// Where Linux describes the character device `node`, such as /sys/dev/char/188:0.
std::string sysfs_entry(dev_t node) {
  return "/sys/dev/char/" + std::to_string(major(node)) + ":" + std::to_string(minor(node));
}

}  // namespace

// A port of a serial driver has a device in its entry, where a pseudo-terminal's, /dev/tty's
// and /dev/null's have none; a 16550 slot with no chip behind it reports type 0.
std::optional<PortKind> port_kind_in_sysfs(dev_t node) {
  const std::string entry = sysfs_entry(node);
  const std::string where = link_target(entry);
  if (where.empty()) return std::nullopt;
  if (where.find("/tty/") == std::string::npos || ::access((entry + "/device").c_str(), F_OK) != 0)
    return PortKind::not_serial;
  char type[16] = {};
  const int type_file = ::open((entry + "/type").c_str(), O_RDONLY | O_CLOEXEC);
  if (type_file < 0) return PortKind::serial_port;
  const ssize_t count = ::read(type_file, type, sizeof type - 1);
  ::close(type_file);
  return count > 0 && std::atoi(type) == 0 ? PortKind::empty_slot : PortKind::serial_port;
}

bool counts_whole_buffers(dev_t node) {
  const std::string driver = link_target(sysfs_entry(node) + "/device/driver");
  return driver.substr(driver.rfind('/') + 1) == "cdc_acm";
}

// Terminals are in the tty class in /sys; pseudo-terminals, which /sys leaves out, have
// majors 136 to 143.
bool is_terminal_node(dev_t node) {
  if (link_target(sysfs_entry(node)).find("/tty/") != std::string::npos) return true;
  return major(node) >= 136 && major(node) <= 143;
}

}  // namespace lodrin
