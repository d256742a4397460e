// lodrin: sends one file, one way, to a device as one frame. This file is the command: the
// arguments, then the sending sequence (sending.h) that lodrin-flash runs too.
#include <cstddef>
#include <string>
#include <vector>

#include "messages.h"
#include "sending/sending.h"
#include "system/console.h"
#include "system/open.h"

namespace lodrin {
namespace {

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
    lodrin::write_to_standard_error(lodrin::usage_line("<Filename> <Serial device>"));
    return lodrin::exit_usage;
  }
  // Arguments after the second are ignored, but not in silence.
  if (arguments.size() > 3 && lodrin::refuse_extra_arguments(arguments)) return lodrin::exit_failed;
  return lodrin::send(arguments[1].c_str(), arguments[2].c_str()).status;
}
