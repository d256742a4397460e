// The POSIX layer's facts behind the hints: what a path is, who may write to a node, and
// which ports the machine has. Who holds a port is in the files for Linux and elsewhere.
#include "system/facts.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "system/platform.h"
#include "system/reading_order.h"
#include "system/posix/posix_internal.h"

namespace lodrin {
namespace {

bool process_has_group(gid_t wanted) {
  if (::getegid() == wanted) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int filled = ::getgroups(count, groups.data());
  return filled > 0 && std::find(groups.begin(), groups.begin() + filled, wanted) != groups.begin() + filled;
}

}  // namespace

std::vector<std::string> paths_in(const std::string& directory, bool (*wanted)(const std::string& name)) {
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

bool is_character_device(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

PortKind port_kind_at(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISCHR(status.st_mode)) return PortKind::not_serial;
  return port_kind_of(status.st_rdev, path);
}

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

std::vector<std::string> serial_ports_present() {
  std::vector<std::string> ports = paths_in("/dev/serial/by-id", [](const std::string&) { return true; });
  const auto is_listed_port = [](const std::string& name) {
    return is_port_name(name, this_platform()) && !left_out_of_port_list(name, this_platform());
  };
  for (const std::string& path : paths_in("/dev", is_listed_port)) {
    const PortKind port = port_kind_at(path.c_str());
    if (port == PortKind::serial_port || port == PortKind::named_port) ports.push_back(path);
  }
  return ports;
}

}  // namespace lodrin
