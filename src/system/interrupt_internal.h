// Inside the system layer, for each platform's interrupt handlers: the text an interrupt
// writes, kept where a signal or console handler can reach it without allocating.
#pragma once

#include <cstddef>

namespace lodrin {

// The text write_on_interrupt last set, for the platform's handler to write.
struct InterruptText {
  const char* data;
  std::size_t length;
};
InterruptText interrupt_text();

// Each platform's own: from the first call on, an interrupt writes interrupt_text() and
// discards the queue of the port discard_on_interrupt named before the process ends.
void install_interrupt_handlers();

}  // namespace lodrin
