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

#include "messages.h"
#include "sending.h"
#include "system_console.h"
#include "system_lock.h"
#include "system_open.h"
#include "transfer.h"

namespace lodrin {
namespace {

constexpr char usage_message[] = "Too few arguments. Please call lodrin <Filename> <Serial device>\n";

constexpr int exit_usage = 1;

// Sends the frame to the open device, which the transfer closes, and reports how that went.
int send_to(const char* input_path, Opened& input, const char* device_path, Opened device) {
  const DeviceKind device_kind = kind_of_open_device(device.identity);
  const TransferResult result = transfer(input, std::move(device));
  int status = report_transfer(result, input_path, device_path, device_kind);
  // After a failed read or a stall, the input's close can add nothing to what was said.
  if (result.ending == Ending::input_failed || result.ending == Ending::stalled) return status;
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
