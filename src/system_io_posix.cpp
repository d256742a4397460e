// The POSIX form of the system-call layer: Linux, the BSDs, macOS and Cygwin.
#include "system_io.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace lodrin {
namespace {

// Where the platform can translate line ends (Cygwin text mounts, Windows), ask it not to:
// the frame must leave byte for byte as encoded.
#ifdef O_BINARY
constexpr int binary_mode = O_BINARY;
#else
constexpr int binary_mode = 0;
#endif

Error identify(int number, FileIdentity& identity) {
  struct stat status {};
  if (::fstat(number, &status) != 0) return errno;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.is_regular = S_ISREG(status.st_mode);
  identity.is_character_device = S_ISCHR(status.st_mode);
  identity.size = identity.is_regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  return no_error;
}

Opened opened_from(int number) {
  Opened result;
  if (number < 0) {
    result.error = errno;
    return result;
  }
  result.descriptor = Descriptor(number);
  result.error = identify(number, result.identity);
  return result;
}

bool is_fifo(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISFIFO(status.st_mode);
}

Error make_blocking(int number) {
  const int flags = ::fcntl(number, F_GETFL);
  if (flags < 0) return errno;
  if (::fcntl(number, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return no_error;
}

Error write_all_to(int number, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t count = ::write(number, data, length);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) return EIO;
    data += count;
    length -= static_cast<std::size_t>(count);
  }
  return no_error;
}

}  // namespace

Descriptor::~Descriptor() {
  if (is_open()) ::close(number_);
}

Descriptor::Descriptor(Descriptor&& other) noexcept : number_(std::exchange(other.number_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(number_);
    number_ = std::exchange(other.number_, -1);
  }
  return *this;
}

Error Descriptor::close() {
  const int number = std::exchange(number_, -1);
  // Not retried on EINTR: on Linux the descriptor is already gone by then.
  if (number >= 0 && ::close(number) != 0) return errno;
  return no_error;
}

Opened open_input(const char* path) {
  return opened_from(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | binary_mode));
}

Opened open_device(const char* path, bool create) {
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | binary_mode | (create ? O_CREAT : 0);
  // Non-blocking, so that a serial port whose carrier is down does not hang the open.
  int number = ::open(path, flags | O_NONBLOCK, 0666);
  // A FIFO refuses a non-blocking writer until it has a reader; wait for one, as cat does.
  if (number < 0 && errno == ENXIO && is_fifo(path)) number = ::open(path, flags, 0666);
  Opened result = opened_from(number);
  if (result.error == no_error) result.error = make_blocking(result.descriptor.number());
  return result;
}

Error truncate_to_empty(const Descriptor& file) {
  if (::ftruncate(file.number(), 0) != 0) return errno;
  return no_error;
}

ReadResult read_some(const Descriptor& file, unsigned char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t count = ::read(file.number(), buffer, capacity);
    if (count >= 0) return {static_cast<std::size_t>(count), no_error};
    if (errno != EINTR) return {0, errno};
  }
}

Error write_all(const Descriptor& file, const unsigned char* data, std::size_t length) {
  return write_all_to(file.number(), data, length);
}

void open_missing_standard_streams() {
  for (int number = 0; number <= 2; ++number) {
    if (::fcntl(number, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `number` itself here.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != number && opened >= 0) ::close(opened);
  }
}

void write_to_standard_error(const std::string& message) {
  if (message.empty()) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  (void)write_all_to(STDERR_FILENO, bytes, message.size());
}

std::string error_text(Error error) { return std::strerror(error); }

std::optional<LineSettings> read_line_settings(const Descriptor& file) {
  termios line{};
  if (::tcgetattr(file.number(), &line) != 0) return std::nullopt;
  LineSettings settings;
  settings.output_processing = (line.c_oflag & OPOST) != 0;
  settings.newline_to_crlf = (line.c_oflag & ONLCR) != 0;
  settings.carriage_return_to_newline = (line.c_oflag & OCRNL) != 0;
  settings.newline_returns = (line.c_oflag & ONLRET) != 0;
#ifdef OLCUC
  settings.lowercase_to_uppercase = (line.c_oflag & OLCUC) != 0;
#endif
#if defined(TABDLY) && defined(TAB3)
  settings.expands_tabs = (line.c_oflag & TABDLY) == TAB3;
#endif
  switch (line.c_cflag & CSIZE) {
    case CS5:
      settings.character_bits = 5;
      break;
    case CS6:
      settings.character_bits = 6;
      break;
    case CS7:
      settings.character_bits = 7;
      break;
    default:
      settings.character_bits = 8;
      break;
  }
  return settings;
}

bool standard_error_is_another_terminal(const Descriptor& device) {
  if (!::isatty(STDERR_FILENO)) return false;
  struct stat error_status {};
  struct stat device_status {};
  if (::fstat(STDERR_FILENO, &error_status) != 0 || ::fstat(device.number(), &device_status) != 0) return false;
  const bool same_terminal = S_ISCHR(device_status.st_mode) && device_status.st_rdev == error_status.st_rdev;
  return !same_terminal;
}

std::string group_of(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0) return "";
  const group* owner = ::getgrgid(status.st_gid);
  return owner != nullptr && owner->gr_name != nullptr ? owner->gr_name : "";
}

bool is_character_device(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

std::uint64_t monotonic_milliseconds() {
  timespec now{};
  // Cannot fail for this clock; were it to, progress would simply never show.
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace lodrin
