// What the POSIX files of the system-call layer share among themselves, and nothing
// above the layer uses: errors from errno, the descriptors lodrin opened itself, writing.
#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "system_io.h"

// Linux's own facilities: /proc and /sys, abstract sockets, the serial driver's closing
// wait. The portable build (LODRIN_PORTABLE_POSIX) leaves them out, so that the layer takes
// the paths that macOS and the BSDs take, and those paths run on Linux's real drivers.
#if defined(__linux__) && !defined(LODRIN_PORTABLE_POSIX)
#define LODRIN_LINUX_FACILITIES 1
#else
#define LODRIN_LINUX_FACILITIES 0
#endif

namespace lodrin {

Error condition(int number);
// What the last failed call left in errno.
Error last_error();
int number_of(const Descriptor& file);

// The descriptors lodrin opened itself, standard streams it filled with /dev/null
// included. A name such as /dev/fd/3 means the caller's descriptor 3; if the caller left 3
// closed, lodrin's own file may sit there now, and must not be taken for the caller's.
void remember_own(int number);
void forget_own(int number);
bool is_own(int number);

// An alarm every `milliseconds` while it exists, caught and otherwise ignored, so that a
// blocking call in progress returns early (a write with its count, a wait with EINTR). It
// repeats, so that one that comes just before the call blocks is followed by another.
class RepeatingAlarm {
 public:
  explicit RepeatingAlarm(unsigned milliseconds);
  ~RepeatingAlarm();
  RepeatingAlarm(const RepeatingAlarm&) = delete;
  RepeatingAlarm& operator=(const RepeatingAlarm&) = delete;
};

// Waits until `number` is ready for `events`. A descriptor the caller passed may be
// non-blocking, and its flags are the caller's, so lodrin waits instead of changing them.
void wait_until_ready(int number, short events);
Error write_all_to(int number, const unsigned char* data, std::size_t length, std::size_t* written = nullptr);

// True when descriptor `number` is a terminal on the same line as the character device
// `device`, however each was opened.
bool is_terminal_of(int number, const struct stat& device);

// A port the system describes (port, or empty_slot where it found no chip), or one known
// only by its name, where the system cannot say whether hardware answers.
enum class SerialNode { none, port, empty_slot, named_port };

// Whether the character device `node` belongs to a driver for serial hardware, and
// whether the system found a chip there. `path` is its name, where the system cannot say.
SerialNode serial_node(dev_t node, const char* path);

// What the symbolic link `path` points to, or empty where it is none.
std::string link_target(const std::string& path);

#if LODRIN_LINUX_FACILITIES
// Where Linux describes the character device `node`, such as /sys/dev/char/188:0.
std::string sysfs_entry(dev_t node);
#endif

// Creates the regular file for a device path that names nothing, unless it would land in
// the device directory, where a missing name means a missing port. Returns the
// descriptor, or -1 with errno set.
int create_outside_device_directory(const char* path, int flags, bool& is_missing_port);

// The sender lock where the system has no abstract sockets: flock on a file of lodrin's
// own in `directory`, named after the device's identity. A file, since the device node's
// own flock is the one terminal programs take. Readable by all, since flock needs no more
// than an open descriptor, and never a link or anything but a regular file, since anyone
// may create names in /tmp.
SenderLock try_lock_file(const std::string& identity_name, const std::string& directory);

}  // namespace lodrin
