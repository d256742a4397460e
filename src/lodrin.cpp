// lodrin: sends one file, one way, to a device as one frame. This file is the command: the
// arguments, the opens, the checks before sending, the sender lock, the transfer
// (transfer.h), and the report of how it ended.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hints.h"
#include "line_settings.h"
#include "messages.h"
#include "platform.h"
#include "system_console.h"
#include "system_facts.h"
#include "system_lock.h"
#include "system_open.h"
#include "system_port.h"
#include "transfer.h"

namespace lodrin {
namespace {

constexpr char usage_message[] = "Too few arguments. Please call lodrin <Filename> <Serial device>\n";

constexpr int exit_sent = 0;
constexpr int exit_usage = 1;
constexpr int exit_failed = 2;

int report_failure(const std::string& path, const std::string& reason, const std::string& hint = "") {
  write_to_standard_error(error_line(path, reason) + hint);
  return exit_failed;
}

// What is known of an open device, for a failure while writing or closing.
DeviceKind kind_of_open_device(const FileIdentity& identity) {
  DeviceKind kind;
  kind.is_character_device = identity.is_character_device;
  kind.port = identity.port;
  return kind;
}

// What is known of a device that would not open.
DeviceKind kind_of_unopened_device(const char* device_path, const Opened& device) {
  DeviceKind kind;
  kind.is_character_device = is_character_device(device_path);
  kind.port = port_kind_at(device_path);
  kind.failed_while_opening = true;
  kind.is_missing_port = device.is_missing_port;
  return kind;
}

int report_device_failure(const char* device_path, Error error, DeviceKind device) {
  device.shown_path = shown(device_path);
  device.platform = this_platform();
  // Looked up only for the hints that use them.
  if (device.is_character_device && error.condition == EACCES) device.access = node_access(device_path);
  if (device.is_missing_port) device.ports_present = serial_ports_present();
  if (device.is_character_device && error.condition == EBUSY) device.busy = busy_port_facts(device_path);
  return report_failure(device_path, error_text(error), hint_for(error, device));
}

bool same_file(const FileIdentity& first, const FileIdentity& second) {
  return first.is_regular && second.is_regular && first.file_system == second.file_system &&
         first.inode == second.inode;
}

// Two lodrins on one device would interleave their frames, so the second waits for the
// first, and says whom it waits for, again if that changes.
SenderLock take_sender_lock(const char* device_path, const Descriptor& device) {
  SenderLock lock = try_sender_lock(device);
  std::optional<std::int64_t> announced;
  for (bool first = true; lock.is_held_by_another; first = false) {
    if (first || lock.holder != announced) {
      const std::string holder = lock.holder ? " (pid " + std::to_string(*lock.holder) + ")" : "";
      write_to_standard_error(error_line(device_path, "in use by another lodrin" + holder + "; waiting for it to finish"));
      announced = lock.holder;
    }
    lock = wait_for_sender_lock(device, lock);
  }
  return lock;
}

// The checks between opening the device and sending: not the input itself, and warnings
// about names and line settings that would hold back or change bytes. Returns an exit
// status when the run must stop.
std::optional<int> check_device(const char* device_path, const Opened& input, const Opened& device) {
  if (same_file(input.identity, device.identity)) return report_failure(device_path, "input file is output file");
  if (device.identity.is_character_device) {
    const std::optional<std::string> callout = callout_twin(device_path, this_platform());
    if (callout && is_character_device(callout->c_str()))
      write_to_standard_error(dial_in_warning(device_path, *callout, this_platform()));
  }
  if (const std::optional<LineSettings> settings = read_line_settings(device.descriptor))
    write_to_standard_error(line_warning(device_path, *settings, is_own_terminal(device.descriptor), this_platform()));
  return std::nullopt;
}

// Sends the frame to the open device, which the transfer closes, and reports how that went.
int send_to(const char* input_path, Opened& input, const char* device_path, Opened device) {
  const DeviceKind device_kind = kind_of_open_device(device.identity);
  const TransferResult result = transfer(input, std::move(device));
  int status = exit_sent;
  switch (result.ending) {
    case Ending::sent:
      break;
    case Ending::input_failed:
      return report_failure(input_path, error_text(result.error));
    case Ending::stalled:
      return report_failure(device_path, stall_reason(result.stall));
    case Ending::device_failed:
      status = report_device_failure(device_path, result.error, device_kind);
      break;
  }
  if (const Error error = input.descriptor.close()) status = report_failure(input_path, error_text(error));
  return status;
}

int send_file(const char* input_path, const char* device_path) {
  // The input first: a missing file must not cost the device, or a file named as the
  // device, its contents.
  Opened input = open_input(input_path);
  if (input.error) return report_failure(input_path, error_text(input.error));
  // Declared before the device, so that on every way out the device is closed, and what it
  // still sends has gone, before another lodrin may start.
  SenderLock sender_lock;
  Opened device = open_device(device_path);
  if (device.error) return report_device_failure(device_path, device.error, kind_of_unopened_device(device_path, device));
  if (const std::optional<int> status = check_device(device_path, input, device)) return *status;
  sender_lock = take_sender_lock(device_path, device.descriptor);
  const int status = send_to(input_path, input, device_path, std::move(device));
  // Nothing of the frame depends on how the lock's own close goes.
  (void)sender_lock.lock.close();
  return status;
}

// Arguments after the second are ignored, but `lodrin *.bin /dev/ttyUSB0` expands to
// `lodrin app.bin boot.bin /dev/ttyUSB0`, which would replace boot.bin with a frame and
// send the port nothing. An existing file with contents as the device, with more
// arguments after it, is such a slip, so it is refused before anything is opened.
// Returns true when the run must stop there; otherwise warns and lets it go on.
bool refuse_extra_arguments(const std::vector<std::string>& arguments) {
  if (is_regular_file_with_contents(arguments[2].c_str())) {
    report_failure(arguments[2], "not replaced, because " + std::to_string(arguments.size() - 1) +
                                     " arguments were given where two are used (a pattern that matched "
                                     "several files?)");
    return true;
  }
  std::string ignored;
  for (std::size_t index = 3; index < arguments.size(); ++index) ignored += " " + shown(arguments[index]);
  write_to_standard_error(warning_line("extra arguments ignored:" + ignored));
  return false;
}

}  // namespace
}  // namespace lodrin

int main(int argc, char* argv[]) {
  lodrin::prepare_process();
  const std::vector<std::string> arguments = lodrin::command_line(argc, argv);
  if (arguments.size() < 3) {
    lodrin::write_to_standard_error(lodrin::usage_message);
    return lodrin::exit_usage;
  }
  // Arguments after the second are ignored, but not in silence.
  if (arguments.size() > 3 && lodrin::refuse_extra_arguments(arguments)) return lodrin::exit_failed;
  return lodrin::send_file(arguments[1].c_str(), arguments[2].c_str());
}
