// Time as lodrin measures it: a clock that never goes back, and a pause.
#pragma once

#include <cstdint>

namespace lodrin {

void sleep_milliseconds(unsigned milliseconds);

// Milliseconds from some fixed point in the past, never going backwards.
std::uint64_t monotonic_milliseconds();

}  // namespace lodrin
