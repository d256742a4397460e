// Speeds by number where there is no termios2 (macOS, the BSDs, Linux's portable build):
// where the system's speed codes are the numbers themselves (the BSDs, macOS), any number
// goes through the ordinary settings, and the driver keeps what it can make; elsewhere
// only the speeds with a code of their own exist.
#include <optional>

#include <termios.h>

#include "system/posix/posix_internal.h"

namespace lodrin {

bool set_speed_by_number(int number, unsigned bits_per_second) {
  if (B9600 != 9600) return false;
  termios settings{};
  if (::tcgetattr(number, &settings) != 0) return false;
  const speed_t speed = static_cast<speed_t>(bits_per_second);
  if (::cfsetispeed(&settings, speed) != 0 || ::cfsetospeed(&settings, speed) != 0) return false;
  return ::tcsetattr(number, TCSANOW, &settings) == 0;
}

std::optional<unsigned> speed_by_number(int number) {
  if (B9600 != 9600) return std::nullopt;
  termios settings{};
  if (::tcgetattr(number, &settings) != 0) return std::nullopt;
  return static_cast<unsigned>(::cfgetospeed(&settings));
}

}  // namespace lodrin
