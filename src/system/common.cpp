// The parts of the system layer that read the same on every platform: a descriptor's moves,
// and the store for the text an interrupt writes.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "system/common_internal.h"
#include "system/console.h"
#include "system/descriptor.h"

namespace lodrin {
namespace {

char stored_text[64];
// Zero while the text changes, so that a handler never writes half of an old one.
volatile std::sig_atomic_t stored_length = 0;

}  // namespace

Descriptor::~Descriptor() {
  if (is_open()) close_quietly(handle_);
}

Descriptor::Descriptor(Descriptor&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (is_open()) close_quietly(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InterruptText interrupt_text() { return {stored_text, static_cast<std::size_t>(stored_length)}; }

void write_on_interrupt(const std::string& text) {
  const std::size_t length = std::min(text.size(), sizeof stored_text);
  stored_length = 0;
  std::memcpy(stored_text, text.data(), length);
  stored_length = static_cast<std::sig_atomic_t>(length);
  install_interrupt_handlers();
}

}  // namespace lodrin
