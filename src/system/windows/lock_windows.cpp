// The sender lock on Windows, where a COM port admits one program at a time, so that two
// senders cannot share one; files are not locked here.
#include "system/lock.h"

namespace lodrin {

SenderLock try_sender_lock(const Descriptor&) { return SenderLock{}; }

SenderLock wait_for_sender_lock(const Descriptor&, const SenderLock&) { return SenderLock{}; }

}  // namespace lodrin
