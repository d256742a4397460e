// Linux's sender lock: an abstract Unix socket named after the device. The kernel frees
// the name with the process, it crosses users, and a waiter learns the holder's pid from it.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "system/posix/posix_internal.h"

namespace lodrin {
namespace {

// An abstract socket's name starts with a NUL byte and lives in no file system.
socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const std::string full = "lodrin-sender/" + name;
  std::memcpy(address.sun_path + 1, full.data(), full.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
}

// Another lodrin holds the name: connect to it to learn its pid and, when it ends, to be
// told so by the connection's end. Returns false when it let go in the meantime.
bool watch_holder(const sockaddr_un& address, socklen_t length, SenderLock& attempt) {
  const int watch = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (watch < 0) return true;
  if (::connect(watch, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const bool gone = errno == ECONNREFUSED;
    ::close(watch);
    return !gone;  // EAGAIN: its queue is full of other waiters, so wait without a watch
  }
  ucred holder{};
  socklen_t size = sizeof holder;
  if (::getsockopt(watch, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 && holder.pid > 0) attempt.holder = holder.pid;
  remember_own(watch);
  attempt.watch = Descriptor(watch);
  return true;
}

}  // namespace

bool try_socket_lock(const std::string& name, SenderLock& result) {
  sockaddr_un address{};
  const socklen_t length = abstract_address(name, address);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int number = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (number < 0) return false;
    // Listening lets a waiter connect, to learn who holds it and when it lets go. The
    // connections are never accepted or read: nothing a peer sends can reach lodrin.
    if (::bind(number, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(number, SOMAXCONN) == 0) {
      result = held(number);
      return true;
    }
    const int reason = errno;
    ::close(number);
    if (reason != EADDRINUSE) return false;
    result = SenderLock{};
    result.is_held_by_another = true;
    if (watch_holder(address, length, result)) return true;
  }
  // The name keeps changing hands: held by another all the same, and tried again later.
  return true;
}

}  // namespace lodrin
