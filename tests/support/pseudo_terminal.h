// A real pseudo-terminal for tests: the program writes to its device side as to a serial
// port, and the test reads what arrives at the far end.
#pragma once

#include <chrono>
#include <string>

#include "process.h"

namespace lodrin_test {

// It starts with the system's default (cooked) settings, and set_raw() changes them the
// way a user's stty would.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  void set_raw();
  // Sets the output flags to exactly `flags`, as `stty opost onocr -onlcr` would.
  void set_output_flags(unsigned flags);
  const std::string& device_path() const { return name_; }
  // The test's own descriptor on the device side, to hand to a child as its stderr.
  int device_descriptor() const { return device_; }

  // Reads until `wanted` bytes have arrived, or nothing has come for a few seconds. A
  // pause before each read of at most `piece` bytes makes a slow receiver.
  Bytes read(std::size_t wanted, std::size_t piece = 4096,
             std::chrono::milliseconds pause = std::chrono::milliseconds(0));

  // What has been written to the terminal so far, without waiting for more.
  std::string read_available();

  // Writes to the far end, as a person typing or a device answering would.
  void type(const std::string& text);

  void close_controller();

 private:
  int controller_ = -1;
  int device_ = -1;
  std::string name_;
};

}  // namespace lodrin_test
