// The device-directory rule of the POSIX layer: a missing name in /dev is a port that is
// not there, however the path is spelled, and is never created as a regular file.
#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/posix/posix_internal.h"

namespace lodrin {
namespace {

// The path and name of the directory entry that opening `path` with O_CREAT would make:
// the path itself, or where a chain of dangling symbolic links ends.
std::pair<std::string, std::string> entry_to_create(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char target[4096];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) break;
    std::string next(target, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (next[0] != '/' && slash != std::string::npos) next = path.substr(0, slash + 1) + next;
    path = next;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

#ifdef O_PATH
constexpr int directory_only = O_PATH | O_DIRECTORY;  // needs no read permission
#else
constexpr int directory_only = O_RDONLY | O_DIRECTORY;
#endif

bool same_identity(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// True when `directory`, or a directory above it, is `wanted`. Walks up through ".." by
// identity, so that no spelling of the path (//, /./, .., links) can hide where it is.
bool lies_within(int directory, const struct stat& wanted) {
  int current = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  bool found = false;
  for (int depth = 0; current >= 0 && depth < 4096; ++depth) {
    struct stat here {};
    struct stat above {};
    const int parent = ::openat(current, "..", directory_only | O_CLOEXEC);
    const bool known = ::fstat(current, &here) == 0 && parent >= 0 && ::fstat(parent, &above) == 0;
    ::close(current);
    current = parent;
    if (!known) break;
    if (same_identity(here, wanted)) {
      found = true;
      break;
    }
    if (same_identity(here, above)) break;  // the root is its own parent
  }
  if (current >= 0) ::close(current);
  return found;
}

// Device nodes live in /dev, and the system makes them. A missing name there means an
// adapter that is not plugged in, or a typing error; a regular file created in its place
// would swallow the frame and report success. /dev/shm is meant for files of one's own.
bool is_device_directory(int directory) {
  struct stat devices {};
  struct stat shared_memory {};
  struct stat root {};
  struct stat here {};
  if (::stat("/dev", &devices) != 0 || ::fstat(directory, &here) != 0) return false;
  if (::stat("/dev/shm", &shared_memory) == 0 && lies_within(directory, shared_memory)) return false;
  // Where /dev is a file system of its own, any directory on it is part of it, wherever it
  // is mounted.
  const bool devices_mounted_apart = ::stat("/", &root) == 0 && root.st_dev != devices.st_dev;
  if (devices_mounted_apart && here.st_dev == devices.st_dev) return true;
  return lies_within(directory, devices);
}

}  // namespace

int create_outside_device_directory(const char* path, int flags, bool& is_missing_port) {
  const auto [directory_path, name] = entry_to_create(path);
  const int directory = ::open(directory_path.c_str(), directory_only | O_CLOEXEC);
  if (directory < 0) return -1;
  int number = -1;
  is_missing_port = is_device_directory(directory);
  if (is_missing_port)
    errno = ENOENT;
  else
    number = ::openat(directory, name.c_str(), flags | O_CREAT, 0666);
  const int saved = errno;
  ::close(directory);
  errno = saved;
  return number;
}

}  // namespace lodrin
