// lodrin: sends one file, one way, to a device as one frame. This file is the command: the
// arguments, the opens, the sender lock, the transfer (transfer.h) and the report of how it
// ended.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hints.h"
#include "line_settings.h"
#include "line_watch.h"
#include "messages.h"
#include "platform.h"
#include "system_io.h"
#include "transfer.h"

namespace lodrin {
namespace {

constexpr char usage_message[] = "Too few arguments. Please call lodrin <Filename> <Serial device>\n";

constexpr int exit_sent = 0;
constexpr int exit_usage = 1;
constexpr int exit_failed = 2;

int report_failure(const char* path, const std::string& reason, const std::string& hint = "") {
  write_to_standard_error("lodrin: " + shown(path) + ": " + reason + "\n" + hint);
  return exit_failed;
}

// What is known of a device from its open descriptor, for a failure while writing.
DeviceKind kind_of_open_device(const FileIdentity& identity) {
  DeviceKind device;
  device.is_character_device = identity.is_character_device;
  device.is_serial_hardware = identity.is_serial_hardware;
  device.has_no_chip = identity.has_no_chip;
  device.chip_unknown = identity.chip_unknown;
  return device;
}

// What is known of a device that would not open.
DeviceKind kind_of_unopened_device(const char* device_path, const Opened& device) {
  DeviceKind kind;
  kind.is_character_device = is_character_device(device_path);
  const SerialPortKind serial = serial_port_kind(device_path);
  kind.is_serial_hardware = serial.is_serial_hardware;
  kind.has_no_chip = serial.has_no_chip;
  kind.chip_unknown = serial.chip_unknown;
  kind.failed_while_opening = true;
  kind.is_missing_port = device.is_missing_port;
  return kind;
}

int report_device_failure(const char* device_path, Error error, DeviceKind device) {
  device.shown_path = shown(device_path);
  // Looked up only for the hints that use them.
  if (device.is_character_device && error.condition == EACCES) device.access = node_access(device_path);
  if (device.is_missing_port) device.ports_present = serial_ports_present();
  if (device.is_character_device && error.condition == EBUSY) device.busy = busy_port_facts(device_path);
  return report_failure(device_path, error_text(error), hint_for(error, device));
}

// After the line stalled: discards what the port holds, says truthfully what did not go,
// and closes the port without letting it wait out its closing wait a second time.
int report_stall(const char* device_path, const Opened& input, Opened& device, const Outcome& outcome,
                 const LineWatch& line) {
  StallFacts facts;
  facts.written = outcome.frame_bytes_written;
  facts.never_taken = outcome.frame_bytes_not_taken;
  if (outcome.input_left) {
    // A file can be read to its end to count the rest; a pipe or a terminal cannot.
    const std::optional<std::uint64_t> rest = input.identity.is_regular ? frame_bytes_of_rest(input.descriptor)
                                                                         : std::nullopt;
    facts.never_taken += rest.value_or(0);
    facts.rest_unknown = !rest;
  }
  facts.queued_before = line.queued().value_or(0);
  // A drain that did not end held at least the frame's last byte, which is given up.
  if (outcome.drain_timed_out) facts.never_taken = std::max<std::uint64_t>(facts.never_taken, 1);
  facts.at_least = outcome.drain_timed_out || queue_count_leaves_out_driver(device.descriptor);
  // Only what the port says it holds: a pseudo-terminal says 0 for the bytes that wait for
  // its other end, and discarding would drop bytes the message counts as delivered.
  if (facts.queued_before > 0 || outcome.drain_timed_out) discard_queued_output(device.descriptor);
  facts.queued_after = bytes_queued(device.descriptor).value_or(0);
  facts.counts_exactly = counts_queue_exactly(device.descriptor);
  facts.stalled_milliseconds = line.still_for_milliseconds();
  report_failure(device_path, stall_reason(facts));
  // The run has failed already; the close can add nothing to what was said.
  (void)close_without_waiting(device.descriptor);
  return exit_failed;
}

bool same_file(const FileIdentity& first, const FileIdentity& second) {
  return first.is_regular && second.is_regular && first.device == second.device &&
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
      write_to_standard_error("lodrin: " + shown(device_path) + ": in use by another lodrin" + holder +
                              "; waiting for it to finish\n");
      announced = lock.holder;
    }
    lock = wait_for_sender_lock(device, lock);
  }
  return lock;
}

// The checks between opening the device and sending: not the input itself, and a warning
// about line settings that would change bytes. Returns an exit status when the run must stop.
std::optional<int> check_device(const char* device_path, const Opened& input, const Opened& device) {
  if (same_file(input.identity, device.identity)) return report_failure(device_path, "input file is output file");
  // macOS's tty.X opens at once but sends only once carrier detect is up, which most
  // adapters never raise: the line would look stalled.
  if (this_platform() == Platform::MacOS && device.identity.is_character_device) {
    const std::optional<std::string> callout = callout_twin(device_path, Platform::MacOS);
    if (callout && is_character_device(callout->c_str()))
      write_to_standard_error("lodrin: warning: " + shown(device_path) +
                              ": this name waits for carrier detect before it sends (unless the line is set "
                              "clocal), which most adapters never raise; send to " + shown(*callout) + " instead\n");
  }
  if (const std::optional<LineSettings> settings = read_line_settings(device.descriptor))
    write_to_standard_error(line_warning(shown(device_path), *settings, is_own_terminal(device.descriptor)));
  return std::nullopt;
}

// Sends the frame to the open device and reports how that went.
int send_to(const char* input_path, Opened& input, const char* device_path, Opened& device) {
  // A serial port holds written bytes in a queue of its own until the line takes them.
  std::optional<LineWatch> line;
  if (writes_wait_for_line(device.descriptor)) {
    line.emplace(device.descriptor);
    // An interrupted send should stop at once, not wait to send what the port holds.
    discard_on_interrupt(device.descriptor);
  }
  const DeviceKind device_kind = kind_of_open_device(device.identity);
  const Outcome outcome = transfer(input, device, line ? &*line : nullptr);
  if (outcome.failed_side == Outcome::input) return report_failure(input_path, error_text(outcome.error));
  if (outcome.stalled) return report_stall(device_path, input, device, outcome, *line);
  if (outcome.failed_side == Outcome::device) {
    const int status = report_device_failure(device_path, outcome.error, device_kind);
    // Else the close would wait, up to the closing wait, to send into a line that is gone:
    // after an unplug the port may still count bytes that the discard did not reach.
    if (line) {
      discard_queued_output(device.descriptor);
      (void)close_without_waiting(device.descriptor);
    }
    return status;
  }

  int status = exit_sent;
  if (const Error error = input.descriptor.close()) status = report_failure(input_path, error_text(error));
  // Errors from writes the system buffered can surface only here.
  if (const Error error = device.descriptor.close())
    status = report_device_failure(device_path, error, device_kind);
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
  const int status = send_to(input_path, input, device_path, device);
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
    report_failure(arguments[2].c_str(), "not replaced, because " + std::to_string(arguments.size() - 1) +
                                             " arguments were given where two are used (a pattern that matched "
                                             "several files?)");
    return true;
  }
  std::string ignored;
  for (std::size_t index = 3; index < arguments.size(); ++index) ignored += " " + shown(arguments[index]);
  write_to_standard_error("lodrin: warning: extra arguments ignored:" + ignored + "\n");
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
