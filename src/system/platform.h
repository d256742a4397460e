// The decisions that differ between the systems lodrin runs on, taken with the system as a
// value, so that the tables for macOS and FreeBSD run in the Linux suite too: which names
// are serial ports, which a list leaves out, what their drivers do, and the commands that
// hints and warnings give. (ARCHITECTURE.md says how the platforms differ, and where.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lodrin {

enum class Platform { Linux, MacOS, FreeBSD, OtherUnix, Windows };

// The system this program was built for.
constexpr Platform this_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#elif defined(__FreeBSD__)
  return Platform::FreeBSD;
#elif defined(__linux__)
  return Platform::Linux;
#else
  return Platform::OtherUnix;
#endif
}

// Whether `name`, a node in the device directory, is a serial port's: ttyUSB0 on Linux,
// cu.usbserial-1410 or tty.usbserial-1410 on macOS, cuaU0 or ttyU0 on FreeBSD.
bool is_port_name(const std::string& name, Platform platform);

// Whether the list of ports present leaves `name` out: a port that is never the board
// (macOS's built-in Bluetooth and debug ports), a second name for a port the list already
// has (macOS's tty.X beside cu.X, FreeBSD's ttyU0 beside cuaU0), or a node that is not a
// port to write to (FreeBSD's .init and .lock nodes).
bool left_out_of_port_list(const std::string& name, Platform platform);

// The callout name of a port given by its dial-in name, which waits for carrier detect
// (macOS) or belongs to root alone (FreeBSD): /dev/tty.X gives /dev/cu.X, /dev/ttyU0 gives
// /dev/cuaU0. Nothing for any other name.
std::optional<std::string> callout_twin(const std::string& path, Platform platform);

// The number that names a port for the sender lock: its device number, except on macOS,
// where cu.X and tty.X are one port under minor numbers 2n+1 and 2n, and share one lock.
std::uint64_t port_lock_number(std::uint64_t device_number, Platform platform);

// The port a FreeBSD .init or .lock node belongs to (/dev/cuaU0.init gives /dev/cuaU0): such a
// node holds settings, and a write to it fails. Nothing for any other name.
std::optional<std::string> port_of_settings_node(const std::string& path, Platform platform);

// Whether the terminal driver sends fill characters for OFILL with a delay: Linux's and
// macOS's have none, and ignore it.
bool driver_sends_fill_characters(Platform platform);

// True where discarding a port's queue also throws away bytes its count leaves out (macOS's
// drivers hold more than the terminal layer's TIOCOUTQ counts): a count of what was not
// sent is then only a lower bound.
bool queue_count_leaves_out_driver(Platform platform);

// stty's option that names the device: -F for GNU stty, -f for the BSDs' and macOS's.
std::string stty_device_option(Platform platform);

// The command that adds the user to `group`, for a permission hint.
std::string join_group_command(const std::string& group, Platform platform);

// The command that shows which programs hold `shown_path` open, or empty where lodrin finds
// them itself (Linux, through /proc) or the system has none (Windows).
std::string who_holds_command(const std::string& shown_path, Platform platform);

}  // namespace lodrin
