// The system calls lodrin makes, behind one small interface: the POSIX form lives in
// system_io_posix.cpp, and another platform can be added beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_settings.h"

namespace lodrin {

// A failed call. `condition` is an errno value on every platform, so that the decisions
// above this layer read the same everywhere; `native` is the platform's own code (errno
// itself on POSIX, GetLastError's on Windows), which gives the message its text.
struct Error {
  int condition = 0;
  long native = 0;
  explicit operator bool() const { return condition != 0; }
};
constexpr Error no_error{};

// The platform's own handle for an open file: a file descriptor on POSIX, a HANDLE on
// Windows, held in an integer wide enough for either. -1 is no handle on both.
using NativeHandle = std::intptr_t;

// Owns one open descriptor. close() is the way to release it, because it reports the
// error that buffered writes can leave for the close; the destructor only closes quietly
// on paths that have already failed.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(NativeHandle handle) : handle_(handle) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  NativeHandle handle() const { return handle_; }
  bool is_open() const { return handle_ != -1; }
  Error close();

 private:
  NativeHandle handle_ = -1;
};

// What fstat says about an open file, as far as the transfer cares.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool is_regular = false;
  bool is_character_device = false;
  bool is_serial_hardware = false;  // a serial port with a hardware driver behind it
  bool has_no_chip = false;         // such a port where the system found no hardware
  bool chip_unknown = false;        // a port known by its name only: the system cannot say
  std::uint64_t size = 0;  // meaningful for regular files only
};

struct Opened {
  Descriptor descriptor;
  FileIdentity identity;
  Error error = no_error;
  // A duplicate of a descriptor the caller passed: it belongs to the caller's file, which
  // is never emptied.
  bool is_callers_stream = false;
  // The open failed because the name does not exist in the device directory.
  bool is_missing_port = false;
};

// The command line's arguments, the program's name first, in UTF-8 on every platform.
std::vector<std::string> command_line(int argc, char* argv[]);

// Opens the file to send, read-only. A directory is refused with EISDIR.
// A name for one of the caller's own descriptors (/dev/stdin, /dev/fd/3 and the like) gives a
// duplicate of that descriptor, so that reading goes on where the caller left off; one
// that the caller did not pass open fails with EBADF.
Opened open_input(const char* path);

// Opens the device write-only, never truncating: the caller empties a regular file once it
// knows that is safe, and never one of the caller's own descriptors, named as for
// open_input, whose position and append mode stay as the caller set them. Where the path
// names nothing, a regular file is created, except in the system's device directory, where
// a missing name means a port that is not there: then the open fails with ENOENT. The
// device never becomes the controlling terminal, and the open does not wait for a serial
// line's carrier; a FIFO still waits for its reader.
Opened open_device(const char* path);

// Empties a regular file opened for writing.
Error truncate_to_empty(const Descriptor& file);

// Keeps two lodrins off one device, so that their frames never mix. The lock is lodrin's
// own: terminal programs that lock the port for themselves neither hold lodrin up nor are
// locked out by it. It follows the device, not its name: a link or a second node for the
// same device, and a file by any of its names, share one lock. The system releases it when
// the process ends, however it ends, and it never outlives the run.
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

struct ReadResult {
  std::size_t size = 0;  // 0 with no_error means end of file
  Error error = no_error;
};

// One read of at most `capacity` bytes, retried on EINTR.
ReadResult read_some(const Descriptor& file, unsigned char* buffer, std::size_t capacity);

// Writes all `length` bytes, resuming after short writes and retrying on EINTR.
// A write that accepts nothing is an error (EIO), so the loop always ends. Where
// `written` is given, it receives how many bytes went out, also when the write failed.
Error write_all(const Descriptor& file, const unsigned char* data, std::size_t length,
                std::size_t* written = nullptr);

struct WriteResult {
  std::size_t written = 0;
  Error error = no_error;
};

// One write to a device whose queue may be full: what the device takes within about
// `milliseconds`, perhaps nothing, so that the caller can watch the line in between.
WriteResult write_for_at_most(const Descriptor& device, const unsigned char* data, std::size_t length,
                              unsigned milliseconds);

// Closes a port after a failure, a stall or an interrupt, without letting the close wait
// out the port's closing wait for bytes it still counts: they are given up.
Error close_without_waiting(Descriptor& device);

// Sets the process up before anything else is opened. Each of descriptors 0, 1 and 2
// that is not open gets /dev/null, so that no file opened later can take its place and
// receive messages meant for a person; the layer remembers that the caller left it closed.
// A reader that goes away and a file-size limit become write errors that lodrin reports,
// instead of signals that end it without a word.
void prepare_process();

// Writes a whole message to standard error. Nothing can be done if that fails.
void write_to_standard_error(const std::string& message);

// The system's text for an error, such as "No such file or directory".
std::string error_text(Error error);

// The settings of the terminal line behind `file`, or nothing when it is not a terminal.
std::optional<LineSettings> read_line_settings(const Descriptor& file);

// True when standard error is a terminal, and not the very terminal `device` is on: a
// person is watching, and the progress line would not end up in the frame.
bool standard_error_is_another_terminal(const Descriptor& device);

// Who may write to a device node, and how this process and its user stand to its group.
struct NodeAccess {
  std::string owner;  // user name, or the number where it has none
  std::string group;  // group name, or empty where it has none
  bool group_may_write = false;
  bool process_has_group = false;     // as its effective or a supplementary group
  bool user_listed_in_group = false;  // in the group database, perhaps only since this login
};

// The facts above for `path`, or nothing when it cannot be examined.
std::optional<NodeAccess> node_access(const char* path);

// Whether `path` names a port of a driver for serial hardware (not a pseudo-terminal or
// another kind of character device), and whether the system found a chip there.
struct SerialPortKind {
  bool is_serial_hardware = false;
  bool has_no_chip = false;
  bool chip_unknown = false;  // a port by its name only: the system cannot say
};
SerialPortKind serial_port_kind(const char* path);

// A program that has a device open.
struct PortHolder {
  std::string name;
  std::int64_t process = 0;
};

// What is known about a port that refused to open because another program holds it for
// itself.
struct BusyPort {
  // The other programs that have it open, of those the system lets this process see.
  std::vector<PortHolder> holders;
  // ModemManager runs, and the port is one of the kinds it probes just after plug-in.
  bool modem_manager_may_probe = false;
};
BusyPort busy_port_facts(const char* path);

// The serial ports this machine has, by their stable names first, for the hint after a
// mistyped or missing port. At most a handful.
std::vector<std::string> serial_ports_present();

// True when `device` is the terminal the person is typing in: the controlling terminal,
// or the terminal of standard input, output or error.
bool is_own_terminal(const Descriptor& device);

// The width of the terminal on standard error in columns, or 0 where it cannot say.
unsigned standard_error_width();

// False while lodrin runs in the background of the terminal on standard error, where a
// progress line would draw over the shell's prompt. True where that terminal cannot say.
bool is_in_foreground_of_standard_error();

// Until it is called again, an interrupt or termination signal first writes `text` to
// standard error, then ends the process by that signal as before. Empty text writes
// nothing. A signal the caller set to be ignored stays ignored.
void write_on_interrupt(const std::string& text);

// Until the process ends, an interrupt or termination signal first discards what the port
// `device` still holds, so that the process ends at once instead of waiting for a line
// nobody wants any more.
void discard_on_interrupt(const Descriptor& device);

// True when `path` names a regular file that is not empty.
bool is_regular_file_with_contents(const char* path);

// True when `path` names a character device, such as a serial port.
bool is_character_device(const char* path);

// True for a port whose writes wait for its line (a terminal, a COM port): a line that
// stops would hold such a write for ever, so each is bounded and the line watched.
bool writes_wait_for_line(const Descriptor& device);

// How many bytes a terminal device still holds that have not gone out on the line, or
// nothing where the system cannot say.
std::optional<std::size_t> bytes_queued(const Descriptor& device);

// False where the count bytes_queued gives is only an upper bound, as for a driver that
// counts whole buffers rather than the bytes in them.
bool counts_queue_exactly(const Descriptor& device);

// How long the port's own close would wait for a line that does not move, in
// milliseconds; nothing means as long as it takes. 30 s where the port cannot say.
std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor& device);

// Waits until a terminal device has sent what it holds, its hardware's buffer included.
// Where the system sets this wait no bound of its own, it gets the port's closing wait, and
// fails with ETIMEDOUT when that runs out.
Error wait_until_sent(const Descriptor& device);

// True where discarding a port's queue also throws away bytes its count leaves out (macOS's
// drivers hold more than the terminal layer counts): a count of what was not sent is then
// only a lower bound.
bool queue_count_leaves_out_driver(const Descriptor& device);

// Throws away what a terminal device still holds, so that closing it does not wait to
// send into a line that is gone or stalled.
void discard_queued_output(const Descriptor& device);

void sleep_milliseconds(unsigned milliseconds);

// Milliseconds from some fixed point in the past, never going backwards.
std::uint64_t monotonic_milliseconds();

}  // namespace lodrin
