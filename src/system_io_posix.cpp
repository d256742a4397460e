// The POSIX form of the system-call layer: Linux, the BSDs, macOS and Cygwin.
#include "system_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef __linux__
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif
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

Error condition(int number) { return Error{number, number}; }

int number_of(const Descriptor& file) { return static_cast<int>(file.handle()); }

// What the last failed call left in errno.
Error last_error() { return condition(errno); }

// The descriptors lodrin opened itself, standard streams it filled with /dev/null
// included. A name such as /dev/fd/3 means the caller's descriptor 3; if the caller left 3
// closed, lodrin's own file may sit there now, and must not be taken for the caller's.
std::vector<int>& own_descriptors() {
  static std::vector<int> numbers;
  return numbers;
}

void forget_own(int number) {
  std::vector<int>& numbers = own_descriptors();
  numbers.erase(std::remove(numbers.begin(), numbers.end(), number), numbers.end());
}

bool is_own(int number) {
  const std::vector<int>& numbers = own_descriptors();
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

void close_own(int number) {
  forget_own(number);
  ::close(number);
}

// Names of device nodes that serial ports take, across the systems lodrin runs on.
bool is_port_name(const std::string& name) {
  const char* const prefixes[] = {"ttyUSB", "ttyACM", "ttyS",  "ttyAMA", "ttymxc", "ttyO", "ttyTHS",
                                  "ttySAC", "rfcomm", "cu.",   "ttyU",   "cuaU",   "cuau"};
  for (const char* prefix : prefixes) {
    if (name.compare(0, std::strlen(prefix), prefix) == 0 && name.size() > std::strlen(prefix)) return true;
  }
  return false;
}

enum class SerialNode { none, port, empty_slot };

// Whether the character device `node` belongs to a driver for serial hardware. Linux says
// so in /sys: such a port's entry has a device, where a pseudo-terminal's, /dev/tty's and
// /dev/null's do not; a 16550 slot with no chip behind it reports type 0. Elsewhere, the
// name of the node is all there is to go by.
SerialNode serial_node(dev_t node, const char* path) {
#ifdef __linux__
  const std::string entry = "/sys/dev/char/" + std::to_string(major(node)) + ":" + std::to_string(minor(node));
  char target[4096];
  const ssize_t length = ::readlink(entry.c_str(), target, sizeof target - 1);
  if (length > 0) {
    const std::string where(target, static_cast<std::size_t>(length));
    if (where.find("/tty/") == std::string::npos || ::access((entry + "/device").c_str(), F_OK) != 0)
      return SerialNode::none;
    char type[16] = {};
    const int type_file = ::open((entry + "/type").c_str(), O_RDONLY | O_CLOEXEC);
    if (type_file < 0) return SerialNode::port;
    const ssize_t count = ::read(type_file, type, sizeof type - 1);
    ::close(type_file);
    return count > 0 && std::atoi(type) == 0 ? SerialNode::empty_slot : SerialNode::port;
  }
#else
  (void)node;
#endif
  const char* const slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
  const bool named_as_port = path != nullptr && is_port_name(slash != nullptr ? slash + 1 : path);
  return named_as_port ? SerialNode::port : SerialNode::none;
}

SerialNode serial_node_at(const char* path) {
  struct stat status {};
  if (::stat(path, &status) != 0 || !S_ISCHR(status.st_mode)) return SerialNode::none;
  return serial_node(status.st_rdev, path);
}

// The paths of the entries in `directory` whose names `wanted` accepts, sorted.
template <typename Filter>
std::vector<std::string> names_in(const std::string& directory, Filter wanted) {
  std::vector<std::string> found;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && wanted(name)) found.push_back(directory + "/" + name);
  }
  ::closedir(listing);
  std::sort(found.begin(), found.end());
  return found;
}

// True when descriptor `number` is a terminal on the same line as the character device
// `device`, however each was opened.
bool is_terminal_of(int number, const struct stat& device) {
  struct stat status {};
  return S_ISCHR(device.st_mode) && ::isatty(number) && ::fstat(number, &status) == 0 &&
         status.st_rdev == device.st_rdev;
}

bool process_has_group(gid_t wanted) {
  if (::getegid() == wanted) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int filled = ::getgroups(count, groups.data());
  return filled > 0 && std::find(groups.begin(), groups.begin() + filled, wanted) != groups.begin() + filled;
}

// What an interrupt writes before the process ends, kept where a signal handler can
// reach it without allocating.
char interrupt_text[64];
volatile sig_atomic_t interrupt_text_length = 0;

void on_interrupt(int signal_number) {
  const int saved = errno;
  if (interrupt_text_length > 0)
    (void)!::write(STDERR_FILENO, interrupt_text, static_cast<std::size_t>(interrupt_text_length));
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  errno = saved;
}

bool install_interrupt_handlers() {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = on_interrupt;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, nullptr);
  }
  return true;
}

Error identify(int number, const char* path, FileIdentity& identity) {
  struct stat status {};
  if (::fstat(number, &status) != 0) return last_error();
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.is_regular = S_ISREG(status.st_mode);
  identity.is_character_device = S_ISCHR(status.st_mode);
  const SerialNode serial = identity.is_character_device ? serial_node(status.st_rdev, path) : SerialNode::none;
  identity.is_serial_hardware = serial != SerialNode::none;
  identity.has_no_chip = serial == SerialNode::empty_slot;
  identity.size = identity.is_regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  if (S_ISDIR(status.st_mode)) return condition(EISDIR);
  return no_error;
}

Opened opened_from(int number, const char* path) {
  Opened result;
  if (number < 0) {
    result.error = last_error();
    return result;
  }
  own_descriptors().push_back(number);
  result.descriptor = Descriptor(number);
  result.error = identify(number, path, result.identity);
  return result;
}

// Removes "." components and repeated slashes, which name the same thing.
std::string without_dot_components(const std::string& path) {
  std::string result;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string component = path.substr(at, end - at);
    if (!component.empty() && component != ".") result += "/" + component;
    at = end + 1;
  }
  return result;
}

// The descriptor number `text` names, if it is all digits and not absurdly long.
int descriptor_number(const std::string& text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(text.c_str());
}

// The caller's descriptor that `path` names, or -1 when it names an ordinary file.
// Opening such a name again would make a new open file at offset 0 without append mode,
// so lodrin uses the descriptor itself, as a shell redirection would.
int callers_descriptor_named(const char* path) {
  if (path[0] != '/') return -1;
  const std::string name = without_dot_components(path);
  if (name == "/dev/stdin") return 0;
  if (name == "/dev/stdout") return 1;
  if (name == "/dev/stderr") return 2;
  const std::string own_process = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own_process}) {
    if (name.compare(0, prefix.size(), prefix) == 0) return descriptor_number(name.substr(prefix.size()));
  }
  return -1;
}

// A duplicate of the caller's descriptor `number`, when it is open for `access`.
Opened duplicate_callers(int number, int access) {
  Opened result;
  result.is_callers_stream = true;
  const int flags = is_own(number) ? -1 : ::fcntl(number, F_GETFL);
  const int mode = flags & O_ACCMODE;
  if (flags < 0 || (mode != access && mode != O_RDWR)) {
    result.error = condition(EBADF);
    return result;
  }
  Opened duplicate = opened_from(::fcntl(number, F_DUPFD_CLOEXEC, 3), nullptr);
  duplicate.is_callers_stream = true;
  return duplicate;
}

bool is_fifo(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISFIFO(status.st_mode);
}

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

// Creates the regular file for a device path that names nothing, unless it would land
// in the device directory. Returns the descriptor, or -1 with errno set.
int create_regular_file(const char* path, int flags, bool& is_missing_port) {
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

Error make_blocking(int number) {
  const int flags = ::fcntl(number, F_GETFL);
  if (flags < 0) return last_error();
  if (::fcntl(number, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return no_error;
}

// Waits until `number` is ready for `events`. A descriptor the caller passed may be
// non-blocking, and its flags are the caller's, so lodrin waits instead of changing them.
void wait_until_ready(int number, short events) {
  pollfd ready{number, events, 0};
  (void)::poll(&ready, 1, -1);
}

Error write_all_to(int number, const unsigned char* data, std::size_t length, std::size_t* written = nullptr) {
  if (written != nullptr) *written = 0;
  while (length > 0) {
    const ssize_t count = ::write(number, data, length);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_until_ready(number, POLLOUT);
        continue;
      }
      return last_error();
    }
    if (count == 0) return condition(EIO);
    data += count;
    length -= static_cast<std::size_t>(count);
    if (written != nullptr) *written += static_cast<std::size_t>(count);
  }
  return no_error;
}

}  // namespace

Descriptor::~Descriptor() {
  if (is_open()) close_own(static_cast<int>(handle_));
}

Descriptor::Descriptor(Descriptor&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (is_open()) close_own(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Error Descriptor::close() {
  const int number = static_cast<int>(std::exchange(handle_, -1));
  if (number < 0) return no_error;
  forget_own(number);
  // Not retried on EINTR: on Linux the descriptor is already gone by then.
  if (::close(number) != 0) return last_error();
  return no_error;
}

std::vector<std::string> command_line(int argc, char* argv[]) { return std::vector<std::string>(argv, argv + argc); }

Opened open_input(const char* path) {
  const int callers = callers_descriptor_named(path);
  if (callers >= 0) return duplicate_callers(callers, O_RDONLY);
  return opened_from(::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | binary_mode), path);
}

Opened open_device(const char* path) {
  const int callers = callers_descriptor_named(path);
  if (callers >= 0) return duplicate_callers(callers, O_WRONLY);
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | binary_mode;
  // Non-blocking, so that a serial port whose carrier is down does not hang the open.
  int number = ::open(path, flags | O_NONBLOCK);
  // A FIFO refuses a non-blocking writer until it has a reader; wait for one, as cat does.
  if (number < 0 && errno == ENXIO && is_fifo(path)) number = ::open(path, flags);
  bool is_missing_port = false;
  if (number < 0 && errno == ENOENT) number = create_regular_file(path, flags, is_missing_port);
  Opened result = opened_from(number, path);
  result.is_missing_port = is_missing_port;
  if (!result.error) result.error = make_blocking(number_of(result.descriptor));
  return result;
}

LockResult try_to_lock(const Descriptor& device) {
  while (::flock(number_of(device), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::held_by_another : LockResult::unsupported;
  }
  return LockResult::locked;
}

Error wait_for_lock(const Descriptor& device) {
  while (::flock(number_of(device), LOCK_EX) != 0) {
    if (errno != EINTR) return last_error();
  }
  return no_error;
}

Error truncate_to_empty(const Descriptor& file) {
  if (::ftruncate(number_of(file), 0) != 0) return last_error();
  return no_error;
}

ReadResult read_some(const Descriptor& file, unsigned char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t count = ::read(number_of(file), buffer, capacity);
    if (count >= 0) return {static_cast<std::size_t>(count), no_error};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      wait_until_ready(number_of(file), POLLIN);
    else if (errno != EINTR)
      return {0, last_error()};
  }
}

Error write_all(const Descriptor& file, const unsigned char* data, std::size_t length, std::size_t* written) {
  return write_all_to(number_of(file), data, length, written);
}

void prepare_process() {
  for (int number = 0; number <= 2; ++number) {
    if (::fcntl(number, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `number` itself here.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == number) own_descriptors().push_back(number);
    if (opened != number && opened >= 0) ::close(opened);
  }
  ::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  ::signal(SIGXFSZ, SIG_IGN);
#endif
}

void write_to_standard_error(const std::string& message) {
  if (message.empty()) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  (void)write_all_to(STDERR_FILENO, bytes, message.size());
}

std::string error_text(Error error) { return std::strerror(static_cast<int>(error.native)); }

namespace {

// Linux's terminal driver has no fill characters, and ignores OFILL. Elsewhere, OFILL
// with a delay setting sends fill characters in place of the delay.
bool adds_fill_characters(const termios& line) {
#if defined(__linux__) || !defined(OFILL)
  (void)line;
  return false;
#else
  tcflag_t delays = 0;
#ifdef NLDLY
  delays |= NLDLY;
#endif
#ifdef CRDLY
  delays |= CRDLY;
#endif
#ifdef BSDLY
  delays |= BSDLY;
#endif
#ifdef VTDLY
  delays |= VTDLY;
#endif
#ifdef FFDLY
  delays |= FFDLY;
#endif
  bool tab_delay = false;
#if defined(TABDLY) && defined(TAB3)
  tab_delay = (line.c_oflag & TABDLY) != 0 && (line.c_oflag & TABDLY) != TAB3;
#endif
  return (line.c_oflag & OFILL) != 0 && ((line.c_oflag & delays) != 0 || tab_delay);
#endif
}

}  // namespace

std::optional<LineSettings> read_line_settings(const Descriptor& file) {
  termios line{};
  if (::tcgetattr(number_of(file), &line) != 0) return std::nullopt;
  LineSettings settings;
  settings.output_processing = (line.c_oflag & OPOST) != 0;
  settings.newline_to_crlf = (line.c_oflag & ONLCR) != 0;
  settings.carriage_return_to_newline = (line.c_oflag & OCRNL) != 0;
#ifdef ONOCR
  settings.no_carriage_return_at_column_0 = (line.c_oflag & ONOCR) != 0;
#endif
  settings.adds_fill_characters = adds_fill_characters(line);
  settings.echoes_input = (line.c_lflag & ECHO) != 0 && (line.c_cflag & CREAD) != 0;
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
  struct stat device_status {};
  if (!::isatty(STDERR_FILENO) || ::fstat(number_of(device), &device_status) != 0) return false;
  return !is_terminal_of(STDERR_FILENO, device_status);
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

SerialPortKind serial_port_kind(const char* path) {
  const SerialNode serial = serial_node_at(path);
  return {serial != SerialNode::none, serial == SerialNode::empty_slot};
}

std::vector<std::string> serial_ports_present() {
  constexpr std::size_t most_shown = 8;
  std::vector<std::string> ports = names_in("/dev/serial/by-id", [](const std::string&) { return true; });
  for (const std::string& path : names_in("/dev", is_port_name)) {
    if (serial_node_at(path.c_str()) == SerialNode::port) ports.push_back(path);
  }
  if (ports.size() > most_shown) {
    const std::size_t more = ports.size() - most_shown;
    ports.resize(most_shown);
    ports.push_back("and " + std::to_string(more) + " more");
  }
  return ports;
}

bool is_own_terminal(const Descriptor& device) {
  struct stat device_status {};
  if (!::isatty(number_of(device)) || ::fstat(number_of(device), &device_status) != 0) return false;
  const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const bool is_controlling = controlling >= 0 && is_terminal_of(controlling, device_status);
  if (controlling >= 0) ::close(controlling);
  return is_controlling || is_terminal_of(STDIN_FILENO, device_status) ||
         is_terminal_of(STDOUT_FILENO, device_status) || is_terminal_of(STDERR_FILENO, device_status);
}

unsigned standard_error_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool is_in_foreground_of_standard_error() {
  const pid_t foreground = ::tcgetpgrp(STDERR_FILENO);
  return foreground < 0 || foreground == ::getpgrp();
}

void write_on_interrupt(const std::string& text) {
  const std::size_t length = std::min(text.size(), sizeof interrupt_text);
  interrupt_text_length = 0;
  std::memcpy(interrupt_text, text.data(), length);
  interrupt_text_length = static_cast<sig_atomic_t>(length);
  static const bool installed = install_interrupt_handlers();
  (void)installed;
}

bool is_regular_file_with_contents(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

bool is_character_device(const char* path) {
  struct stat status {};
  return ::stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

std::optional<std::size_t> bytes_queued(const Descriptor& device) {
#ifdef TIOCOUTQ
  // On a socket the same request counts what its peer has not taken yet: not a line.
  if (!::isatty(number_of(device))) return std::nullopt;
  int count = 0;
  if (::ioctl(number_of(device), TIOCOUTQ, &count) == 0 && count >= 0) return static_cast<std::size_t>(count);
#else
  (void)device;
#endif
  return std::nullopt;
}

std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor& device) {
  constexpr std::uint64_t usual = 30000;
#if defined(__linux__) && defined(TIOCGSERIAL)
  serial_struct serial{};
  if (::ioctl(number_of(device), TIOCGSERIAL, &serial) != 0) return usual;
  // Infinite: the close would wait for as long as it takes, and so does lodrin.
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_INF) return std::nullopt;
  // None: the close would not wait at all and would drop what is left; lodrin still
  // waits the usual time for the frame to leave, since that is what success means.
  if (serial.closing_wait == ASYNC_CLOSING_WAIT_NONE) return usual;
  return static_cast<std::uint64_t>(serial.closing_wait) * 10;  // hundredths of a second
#else
  (void)device;
  return usual;
#endif
}

Error wait_until_sent(const Descriptor& device) {
  while (::tcdrain(number_of(device)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return no_error;
}

void discard_queued_output(const Descriptor& device) { (void)::tcflush(number_of(device), TCOFLUSH); }

void sleep_milliseconds(unsigned milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::uint64_t monotonic_milliseconds() {
  timespec now{};
  // Cannot fail for this clock; were it to, progress would simply never show.
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace lodrin
