// An image as lodrin-flash sends it: read once to learn its length, CRC-32 and frame size,
// and whether it carries its proof, with the proof to add when it does not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "board_answer.h"
#include "system/descriptor.h"

namespace lodrin {

struct FlashImage {
  std::uint64_t length = 0;      // the file's own bytes
  bool proven = false;           // they end with a proof of the bytes before it
  std::vector<unsigned char> proof_to_add;  // the proof sent after them when they do not
  SentImage sent;                // what the board should answer: the bytes and any proof
  std::uint64_t frame_bytes = 0; // the frame on the line, markers and doubled FF included
};

struct FlashImageRead {
  FlashImage image;
  Error error = no_error;
};

// Reads `input` to its end.
FlashImageRead read_flash_image(const Descriptor& input);


}  // namespace lodrin
