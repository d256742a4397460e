// The sender lock, which keeps two lodrins off one device so that their frames never mix.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "system/descriptor.h"

namespace lodrin {

// The name of a lock file (where the system takes the lock through one), removed when this
// goes. The lock's holder removes it while the lock is still held, and whoever then takes the
// lock on the file left without a name sees that and tries the name afresh, so the files
// do not pile up in /tmp, one for every file and port ever written, and two lodrins never
// hold one device's lock at once. Where the name cannot be removed (/tmp is sticky, and
// another user made it), it stays, and the next lodrin takes it as it is.
class LockFileName {
 public:
  LockFileName() = default;
  explicit LockFileName(std::string path) : path_(std::move(path)) {}
  ~LockFileName() { remove(); }
  LockFileName(LockFileName&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  LockFileName& operator=(LockFileName&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::move(other.path_);
      other.path_.clear();
    }
    return *this;
  }
  LockFileName(const LockFileName&) = delete;
  LockFileName& operator=(const LockFileName&) = delete;

 private:
  void remove() {
    // Nothing depends on it: a name left behind is taken as it is next time.
    if (!path_.empty()) (void)std::remove(path_.c_str());
    path_.clear();
  }

  std::string path_;
};

// The lock is lodrin's own: terminal programs that lock the port for themselves neither
// hold lodrin up nor are locked out by it. It follows the device, not its name: a link or a
// second node for the same device, and a file by any of its names, share one lock. The
// system releases it when the process ends, however it ends, and it never outlives the run.
struct SenderLock {
  bool is_held_by_another = false;
  // The process id of the lodrin that holds it, where the system says.
  std::optional<std::int64_t> holder;
  Descriptor lock;   // open while this process holds the lock
  // Declared after `lock`, so that it goes first: the name is removed while the lock holds.
  LockFileName lock_file_name;
  Descriptor watch;  // while another holds it, tells when that one lets go
};

// Takes the sender lock for the device that `device` is open on, without waiting. Where the
// system cannot lock, nothing is held and nothing is held by another: the run goes on.
SenderLock try_sender_lock(const Descriptor& device);

// Waits until the holder of `attempt` lets go, or a while at most, then tries again.
SenderLock wait_for_sender_lock(const Descriptor& device, const SenderLock& attempt);

}  // namespace lodrin
