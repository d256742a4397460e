// What an interrupt writes, the same on every platform: the text, stored where a signal or
// console handler can reach it without allocating.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "system/interrupt.h"
#include "system/interrupt_internal.h"

namespace lodrin {
namespace {

char stored_text[64];
// Zero while the text changes, so that a handler never writes half of an old one.
volatile std::sig_atomic_t stored_length = 0;

}  // namespace

InterruptText interrupt_text() { return {stored_text, static_cast<std::size_t>(stored_length)}; }

void write_on_interrupt(const std::string& text) {
  const std::size_t length = std::min(text.size(), sizeof stored_text);
  stored_length = 0;
  std::memcpy(stored_text, text.data(), length);
  stored_length = static_cast<std::sig_atomic_t>(length);
  install_interrupt_handlers();
}

}  // namespace lodrin
