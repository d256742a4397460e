// The facts behind the POSIX layer's hints: who may write to a node, whether it is a
// port of serial hardware, and which ports the machine has.
#include "system_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include "platform.h"
#include "reading_order.h"
#include "system_io_posix_internal.h"

namespace lodrin {

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return "";
  return std::string(target, static_cast<std::size_t>(length));
}

#if LODRIN_LINUX_FACILITIES
std::string sysfs_entry(dev_t node) {
  return "/sys/dev/char/" + std::to_string(major(node)) + ":" + std::to_string(minor(node));
}
#endif

// Linux says in /sys whether a node is a port of a serial driver: such a port's entry has
// a device, where a pseudo-terminal's, /dev/tty's and /dev/null's do not; a 16550 slot with
// no chip behind it reports type 0. Elsewhere, the name of the node is all there is to go by.
SerialNode serial_node(dev_t node, const char* path) {
#if LODRIN_LINUX_FACILITIES
  const std::string entry = sysfs_entry(node);
  const std::string where = link_target(entry);
  if (!where.empty()) {
    if (where.find("/tty/") == std::string::npos || ::access((entry + "/device").c_str(), F_OK) != 0)
      return SerialNode::none;
    char type[16] = {};
    const int type_file = ::open((entry + "/type").c_str(), O_RDONLY | O_CLOEXEC);
    if (type_file < 0) return SerialNode::port;
    const ssize_t count = ::read(type_file, type, sizeof type - 1);
    ::close(type_file);
    return count > 0 && std::atoi(type) == 0 ? SerialNode::empty_slot : SerialNode::port;
  }
#else
  (void)node;
#endif
  const char* const slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
  const bool named_as_port = path != nullptr && is_port_name(slash != nullptr ? slash + 1 : path, this_platform());
  return named_as_port ? SerialNode::named_port : SerialNode::none;
}

namespace {

SerialNode serial_node_at(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISCHR(status.st_mode)) return SerialNode::none;
  return serial_node(status.st_rdev, path);
}

// The paths of the entries in `directory` whose names `wanted` accepts, sorted.
template <typename Filter>
std::vector<std::string> names_in(const std::string& directory, Filter wanted) {
  std::vector<std::string> found;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && wanted(name)) found.push_back(directory + "/" + name);
  }
  ::closedir(listing);
  sort_for_reading(found);
  return found;
}

#if LODRIN_LINUX_FACILITIES
// The name the kernel keeps for process `process`, or empty.
std::string program_name(const std::string& process) {
  char name[64] = {};
  const int file = ::open(("/proc/" + process + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return "";
  const ssize_t count = ::read(file, name, sizeof name - 1);
  ::close(file);
  std::string text(name, count > 0 ? static_cast<std::size_t>(count) : 0);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether process `process` has the character device `node` open. Only the processes
// this one may inspect can be seen: its user's own, or all of them for root.
bool holds_device(const std::string& process, dev_t node) {
  const std::string directory = "/proc/" + process + "/fd";
  for (const std::string& link : names_in(directory, [](const std::string&) { return true; })) {
    struct stat status {};
    if (::stat(link.c_str(), &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == node) return true;
  }
  return false;
}

// Only a terminal can be held for one program alone (TIOCEXCL); a busy node of another kind,
// such as /dev/null, is held open by many programs, none of which has taken it for itself.
// Terminals are in the tty class in /sys; pseudo-terminals, which /sys leaves out, have
// majors 136 to 143.
bool is_terminal_node(dev_t node) {
  if (link_target(sysfs_entry(node)).find("/tty/") != std::string::npos) return true;
  return major(node) >= 136 && major(node) <= 143;
}

// ModemManager opens new ttyACM and ttyUSB ports for itself to see whether a modem answers.
bool is_probed_by_modem_manager(const char* path) {
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return false;
  const std::string name = std::strrchr(real, '/') + 1;
  std::free(real);
  return name.compare(0, 6, "ttyACM") == 0 || name.compare(0, 6, "ttyUSB") == 0;
}
#endif

bool process_has_group(gid_t wanted) {
  if (::getegid() == wanted) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int filled = ::getgroups(count, groups.data());
  return filled > 0 && std::find(groups.begin(), groups.begin() + filled, wanted) != groups.begin() + filled;
}

}  // namespace

std::optional<NodeAccess> node_access(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) return std::nullopt;
  NodeAccess access;
  const passwd* owner = ::getpwuid(status.st_uid);
  access.owner = owner != nullptr ? owner->pw_name : std::to_string(status.st_uid);
  const group* node_group = ::getgrgid(status.st_gid);
  if (node_group != nullptr) access.group = node_group->gr_name;
  access.group_may_write = (status.st_mode & S_IWGRP) != 0;
  access.process_has_group = process_has_group(status.st_gid);
  const passwd* user = ::getpwuid(::getuid());
  if (user != nullptr && node_group != nullptr) {
    access.user_listed_in_group = user->pw_gid == status.st_gid;
    for (char* const* member = node_group->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (std::strcmp(*member, user->pw_name) == 0) access.user_listed_in_group = true;
    }
  }
  return access;
}

SerialPortKind serial_port_kind(const char* path) {
  const SerialNode serial = serial_node_at(path);
  return {serial != SerialNode::none, serial == SerialNode::empty_slot, serial == SerialNode::named_port};
}

std::vector<std::string> serial_ports_present() {
  constexpr std::size_t most_shown = 8;
  std::vector<std::string> ports = names_in("/dev/serial/by-id", [](const std::string&) { return true; });
  const auto is_listed_port = [](const std::string& name) {
    return is_port_name(name, this_platform()) && !left_out_of_port_list(name, this_platform());
  };
  for (const std::string& path : names_in("/dev", is_listed_port)) {
    const SerialNode serial = serial_node_at(path.c_str());
    if (serial == SerialNode::port || serial == SerialNode::named_port) ports.push_back(path);
  }
  if (ports.size() > most_shown) {
    const std::size_t more = ports.size() - most_shown;
    ports.resize(most_shown);
    ports.push_back("and " + std::to_string(more) + " more");
  }
  return ports;
}

BusyPort busy_port_facts(const char* path) {
  BusyPort busy;
#if LODRIN_LINUX_FACILITIES
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISCHR(status.st_mode) || !is_terminal_node(status.st_rdev)) return busy;
  const std::string own = std::to_string(::getpid());
  bool modem_manager_runs = false;
  const auto is_process = [](const std::string& name) { return name.find_first_not_of("0123456789") == std::string::npos; };
  for (const std::string& entry : names_in("/proc", is_process)) {
    const std::string process = entry.substr(std::strlen("/proc/"));
    const std::string name = program_name(process);
    if (name == "ModemManager") modem_manager_runs = true;
    if (process != own && holds_device(process, status.st_rdev))
      busy.holders.push_back({name, std::strtoll(process.c_str(), nullptr, 10)});
  }
  std::sort(busy.holders.begin(), busy.holders.end(),
            [](const PortHolder& first, const PortHolder& second) { return first.process < second.process; });
  busy.modem_manager_may_probe = modem_manager_runs && is_probed_by_modem_manager(path);
#else
  // Other systems have no /proc to look in: the hint says what it can without.
  (void)path;
#endif
  return busy;
}

}  // namespace lodrin
