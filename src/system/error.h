// A failed system call, in the one form the code above the system layer sees on every
// platform, and the system's own text for it.
#pragma once

#include <string>

namespace lodrin {

// `condition` is an errno value on every platform, so that the decisions above this layer
// read the same everywhere; `native` is the platform's own code (errno itself on POSIX,
// GetLastError's on Windows), which gives the message its text.
struct Error {
  int condition = 0;
  long native = 0;
  explicit operator bool() const { return condition != 0; }
};
constexpr Error no_error{};

// The system's text for an error, such as "No such file or directory".
std::string error_text(Error error);

}  // namespace lodrin
