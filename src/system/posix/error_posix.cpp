// The system's text for an error, on POSIX: strerror's.
#include "system/error.h"

#include <cstring>
#include <string>

namespace lodrin {

std::string error_text(Error error) { return std::strerror(static_cast<int>(error.native)); }

}  // namespace lodrin
