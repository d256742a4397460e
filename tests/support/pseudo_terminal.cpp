// The pseudo-terminal the process-level tests use in place of a serial port.
#include "pseudo_terminal.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace lodrin_test {

// Keeps the device side open for the object's whole life, so settings made through it outlast a
// child that closes its own copy, and a child's exit does not by itself hang up the line.
PseudoTerminal::PseudoTerminal() {
  char name[256] = {};
  if (::openpty(&controller_, &device_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  name_ = name;
  // The child must not hold the controller open, or closing it would not hang up the line.
  ::fcntl(controller_, F_SETFD, FD_CLOEXEC);
  ::fcntl(device_, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal() {
  close_controller();
  ::close(device_);
}

void PseudoTerminal::set_raw() {
  termios settings{};
  ::tcgetattr(device_, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(device_, TCSANOW, &settings);
}

void PseudoTerminal::set_output_flags(unsigned flags) {
  termios settings{};
  ::tcgetattr(device_, &settings);
  // Replaces the whole flag word, so OPOST is cleared too unless `flags` includes it.
  settings.c_oflag = flags;
  ::tcsetattr(device_, TCSANOW, &settings);
}

Bytes PseudoTerminal::read(std::size_t wanted, std::size_t piece, std::chrono::milliseconds pause) {
  Bytes received;
  std::vector<unsigned char> buffer(piece);
  while (received.size() < wanted) {
    std::this_thread::sleep_for(pause);
    pollfd ready{controller_, POLLIN, 0};
    // The five seconds start afresh for each piece. Running out ends the loop without an error, so
    // the caller must check the size of what it gets.
    if (::poll(&ready, 1, 5000) <= 0) break;
    // Never takes more than was asked for: with 5000 wanted and pieces of 4096, the second read
    // asks for at most 904, and later bytes stay queued for the next call.
    const ssize_t count = ::read(controller_, buffer.data(), std::min(piece, wanted - received.size()));
    if (count <= 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + count);
  }
  return received;
}

std::string PseudoTerminal::read_available() {
  std::string text;
  char buffer[4096];
  pollfd ready{controller_, POLLIN, 0};
  // Output counts as finished once the line has been quiet for 200 ms.
  while (::poll(&ready, 1, 200) > 0) {
    const ssize_t count = ::read(controller_, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

void PseudoTerminal::type(const std::string& text) {
  if (::write(controller_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write to the pseudo-terminal");
}

void PseudoTerminal::close_controller() {
  if (controller_ >= 0) ::close(controller_);
  // Lets the destructor call this again without closing a descriptor number that has since been
  // reused.
  controller_ = -1;
}

}  // namespace lodrin_test
