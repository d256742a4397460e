// The Windows layer's time.
#include "system/clock.h"

#include <windows.h>

namespace lodrin {

void sleep_milliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

std::uint64_t monotonic_milliseconds() { return ::GetTickCount64(); }

}  // namespace lodrin
