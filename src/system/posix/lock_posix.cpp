// The POSIX layer's sender lock: the socket lock where the system has one (Linux), else
// flock on a file of lodrin's own in /tmp, never on the device node itself, since terminal
// programs flock the node for themselves; the file's name goes with the lock (lock.h).
#include "system/lock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/platform.h"
#include "system/clock.h"
#include "system/posix/posix_internal.h"

namespace lodrin {
namespace {

// How long a waiter sleeps before it tries again, where it cannot be told when the holder
// lets go.
constexpr int retry_milliseconds = 200;

// The device's identity as a name: its device number for a device node, so that every
// name for the device agrees; its file system and inode for anything else.
std::string identity_name(const struct stat& status) {
  char name[80];
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
    std::snprintf(name, sizeof name, "device-%llx",
                  static_cast<unsigned long long>(port_lock_number(static_cast<std::uint64_t>(status.st_rdev), this_platform())));
  else
    std::snprintf(name, sizeof name, "file-%llx-%llx", static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
  return name;
}

SenderLock unavailable() { return SenderLock{}; }

// Opens the lock file, creating it exclusively where it is missing, so that lodrin changes
// the mode of no file but the one it made. -1 where there is none to use.
int open_lock_file(const std::string& path, bool& created) {
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int number = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  created = number >= 0;
  if (!created && errno == EEXIST) number = ::open(path.c_str(), flags);
  return number;
}

// Anyone may create names in /tmp. A lock file is a regular file with one name: a hard link
// planted there names another file, perhaps another user's private one. One that another
// user owns is used only as lodrin leaves its own, empty and readable by all, since lodrin
// run by several users shares one lock per device.
bool is_usable_lock_file(const struct stat& status) {
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return false;
  if (status.st_uid == ::geteuid()) return true;
  return (status.st_mode & 07777) == 0644 && status.st_size == 0;
}

}  // namespace

SenderLock held(int number) {
  SenderLock lock;
  remember_own(number);
  lock.lock = Descriptor(number);
  return lock;
}

namespace {

// True while `path` still names the file open as `status`: a holder that let go removed the
// name, and a lock on the file it named keeps no one else out.
bool still_named(const std::string& path, const struct stat& status) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == status.st_dev && named.st_ino == status.st_ino;
}

SenderLock try_lock_file_once(const std::string& path, bool& name_removed) {
  bool created = false;
  const int number = open_lock_file(path, created);
  struct stat status {};
  if (number < 0) return unavailable();
  if (::fstat(number, &status) != 0 || !is_usable_lock_file(status)) {
    ::close(number);
    return unavailable();
  }
  // Readable by every user, whatever the creator's umask.
  if (created) (void)::fchmod(number, 0644);
  int locked = 0;
  while ((locked = ::flock(number, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) {
    name_removed = !still_named(path, status);
    if (name_removed) {
      ::close(number);
      return unavailable();
    }
    SenderLock lock = held(number);
    lock.lock_file_name = LockFileName(path);
    return lock;
  }
  const bool busy = errno == EWOULDBLOCK;
  ::close(number);
  SenderLock result;
  result.is_held_by_another = busy;
  return result;
}

}  // namespace

SenderLock try_lock_file(const std::string& name, const std::string& directory) {
  const std::string path = directory + "/lodrin-sender-" + name + ".lock";
  // Each removed name means another lodrin let go just then; after a few, it is taken as
  // held, and the waiter's next try comes after its pause.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool name_removed = false;
    SenderLock lock = try_lock_file_once(path, name_removed);
    if (!name_removed) return lock;
  }
  SenderLock busy;
  busy.is_held_by_another = true;
  return busy;
}

SenderLock try_sender_lock(const Descriptor& device) {
  struct stat status {};
  if (::fstat(number_of(device), &status) != 0) return unavailable();
  const std::string name = identity_name(status);
  SenderLock result;
  if (try_socket_lock(name, result)) return result;
  return try_lock_file(name, "/tmp");
}

SenderLock wait_for_sender_lock(const Descriptor& device, const SenderLock& attempt) {
  if (attempt.watch.is_open()) {
    // The holder's end of the connection goes when it does.
    pollfd watch{number_of(attempt.watch), POLLIN, 0};
    (void)::poll(&watch, 1, -1);
  } else {
    sleep_milliseconds(retry_milliseconds);
  }
  return try_sender_lock(device);
}

}  // namespace lodrin
