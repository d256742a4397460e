// Linux's facts about a busy port, from /proc: which programs hold it, and whether
// ModemManager may be probing it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/facts.h"
#include "system/posix/posix_internal.h"

namespace lodrin {
namespace {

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

// A device as /proc's links show it: its number, and where that number names it only
// within one file system, that file system. A pseudo-terminal's number names it only in its
// own devpts instance: a container or a private /dev numbers its own from 0 again.
struct DeviceIdentity {
  dev_t node;
  std::optional<dev_t> file_system;
};

DeviceIdentity identity_of(const char* path, const struct stat& status) {
  struct statfs file_system {};
  const bool per_instance = ::statfs(path, &file_system) == 0 && file_system.f_type == DEVPTS_SUPER_MAGIC;
  return {status.st_rdev, per_instance ? std::optional<dev_t>(status.st_dev) : std::nullopt};
}

// Whether process `process` has the character device `device` open. Only the processes
// this one may inspect can be seen: its user's own, or all of them for root.
bool holds_device(const std::string& process, const DeviceIdentity& device) {
  const std::string directory = "/proc/" + process + "/fd";
  for (const std::string& link : paths_in(directory, [](const std::string&) { return true; })) {
    struct stat status {};
    if (::stat(link.c_str(), &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == device.node &&
        (!device.file_system || status.st_dev == *device.file_system))
      return true;
  }
  return false;
}

// ModemManager opens new ttyACM and ttyUSB ports for itself to see whether a modem answers.
bool is_probed_by_modem_manager(const char* path) {
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return false;
  const std::string name = std::strrchr(real, '/') + 1;
  std::free(real);
  return name.compare(0, 6, "ttyACM") == 0 || name.compare(0, 6, "ttyUSB") == 0;
}

bool is_process(const std::string& name) { return name.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

BusyPort busy_port_facts(const char* path) {
  BusyPort busy;
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISCHR(status.st_mode) || !is_terminal_node(status.st_rdev)) return busy;
  const DeviceIdentity device = identity_of(path, status);
  const std::string own = std::to_string(::getpid());
  bool modem_manager_runs = false;
  for (const std::string& entry : paths_in("/proc", is_process)) {
    const std::string process = entry.substr(std::strlen("/proc/"));
    const std::string name = program_name(process);
    if (name == "ModemManager") modem_manager_runs = true;
    if (process != own && holds_device(process, device))
      busy.holders.push_back({name, std::strtoll(process.c_str(), nullptr, 10)});
  }
  std::sort(busy.holders.begin(), busy.holders.end(),
            [](const PortHolder& first, const PortHolder& second) { return first.process < second.process; });
  busy.modem_manager_may_probe = modem_manager_runs && is_probed_by_modem_manager(path);
  return busy;
}

}  // namespace lodrin
