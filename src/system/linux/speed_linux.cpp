// Linux's speeds by number: termios2 and BOTHER take any speed the driver can make, and say
// the speed set another way (setserial's, another program's), which <termios.h> has no code
// for. This file may not include <termios.h>: its struct termios clashes with the kernel's.
#include <optional>

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "system/posix/posix_internal.h"

namespace lodrin {

bool set_speed_by_number(int number, unsigned bits_per_second) {
  struct termios2 settings {};
  if (::ioctl(number, TCGETS2, &settings) != 0) return false;
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ospeed = bits_per_second;
  settings.c_ispeed = bits_per_second;
  return ::ioctl(number, TCSETS2, &settings) == 0;
}

std::optional<unsigned> speed_by_number(int number) {
  struct termios2 settings {};
  if (::ioctl(number, TCGETS2, &settings) != 0) return std::nullopt;
  return settings.c_ospeed;
}

}  // namespace lodrin
