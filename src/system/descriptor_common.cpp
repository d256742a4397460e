// A descriptor's ownership, the same on every platform: its moves and its quiet close.
#include <utility>

#include "system/descriptor.h"

namespace lodrin {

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

}  // namespace lodrin
