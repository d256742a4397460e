// The sender lock, which keeps two lodrins off one device so that their frames never mix.
#pragma once

#include <cstdint>
#include <optional>

#include "system/descriptor.h"

namespace lodrin {

// The lock is lodrin's own: terminal programs that lock the port for themselves neither
// hold lodrin up nor are locked out by it. It follows the device, not its name: a link or a
// second node for the same device, and a file by any of its names, share one lock. The
// system releases it when the process ends, however it ends, and it never outlives the run.
struct SenderLock {
  bool is_held_by_another = false;
  // The process id of the lodrin that holds it, where the system says.
  std::optional<std::int64_t> holder;
  Descriptor lock;   // open while this process holds the lock
  Descriptor watch;  // while another holds it, tells when that one lets go
};

// Takes the sender lock for the device that `device` is open on, without waiting. Where the
// system cannot lock, nothing is held and nothing is held by another: the run goes on.
SenderLock try_sender_lock(const Descriptor& device);

// Waits until the holder of `attempt` lets go, or a while at most, then tries again.
SenderLock wait_for_sender_lock(const Descriptor& device, const SenderLock& attempt);

}  // namespace lodrin
