// The sender lock where the system has no abstract sockets: the lock file alone.
#include <string>

#include "system/posix/posix_internal.h"

namespace lodrin {

bool try_socket_lock(const std::string&, SenderLock&) { return false; }

}  // namespace lodrin
