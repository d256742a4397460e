// An image as lodrin-flash sends it: read once to learn its length, CRC-32 and frame size,
// whether it begins with the new-image mark and ends with its proof, and what to send before
// and after it where it does not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "board_answer.h"
#include "system/descriptor.h"

namespace lodrin {

struct FlashImage {
  std::uint64_t length = 0;      // the file's own bytes
  bool marked = false;           // they begin with the new-image mark
  bool proven = false;           // after it, they end with a proof of the bytes between
  std::vector<unsigned char> mark_to_add;   // the mark sent before them when they lack it
  std::vector<unsigned char> proof_to_add;  // the proof sent after them when they lack it
  SentImage sent;                // what the board should answer: what it stores, the proof included
  std::uint64_t frame_bytes = 0; // the frame on the line, markers and doubled FF included
};

struct FlashImageRead {
  FlashImage image;
  Error error = no_error;
};

// Reads `input` to its end.
FlashImageRead read_flash_image(const Descriptor& input);


}  // namespace lodrin
