// libFuzzer target for the frame encoder: whatever the data, however it is split into
// blocks and whichever path encodes it, the frame must be the same, well formed, and
// decode back to the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame.h"
#include "frame_reference.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes one piece into a buffer of exactly max_encoded_size bytes, so that the sanitizer
// catches any store past the room the encoder promises to need.
using lodrin::BlockEncoding;

void append_piece(BlockEncoding encoding, const unsigned char* data, std::size_t length, Bytes& frame) {
  const std::unique_ptr<unsigned char[]> room(new unsigned char[lodrin::max_encoded_size(length)]);
  const std::size_t written = lodrin::put_block_with(encoding, data, length, room.get());
  if (written > lodrin::max_encoded_size(length)) std::abort();
  frame.insert(frame.end(), room.get(), room.get() + written);
}

// The first bytes of the input choose the piece lengths; the rest is the data.
Bytes encode_split(BlockEncoding encoding, const unsigned char* recipe, std::size_t recipe_length,
                   const unsigned char* data, std::size_t length) {
  unsigned char start[lodrin::frame_start_size];
  unsigned char end[lodrin::frame_end_size];
  Bytes frame(start, start + lodrin::begin_frame(start));
  for (std::size_t at = 0, step = 0; at < length; ++step) {
    const std::size_t wanted = recipe_length == 0 ? length : 1 + recipe[step % recipe_length] % 80;
    const std::size_t piece = wanted < length - at ? wanted : length - at;
    append_piece(encoding, data + at, piece, frame);
    at += piece;
  }
  frame.insert(frame.end(), end, end + lodrin::end_frame(end));
  return frame;
}

void check_grammar(const Bytes& frame, const unsigned char* data, std::size_t length) {
  std::size_t markers = 0;
  for (std::size_t i = 0; i < length; ++i) markers += data[i] == lodrin::frame_marker;
  if (frame.size() != length + markers + 3) std::abort();
  if (frame.front() != 0xFF || frame[frame.size() - 2] != 0xFF || frame.back() != 0x23) std::abort();
  // In the body, markers come in pairs.
  const std::size_t body_end = frame.size() - 2;
  for (std::size_t at = 1; at < body_end; ++at) {
    if (frame[at] != 0xFF) continue;
    if (at + 1 >= body_end || frame[at + 1] != 0xFF) std::abort();
    ++at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  const std::size_t recipe_length = size == 0 ? 0 : input[0] % 8;
  const std::size_t header = size == 0 ? 0 : 1 + (recipe_length < size - 1 ? recipe_length : size - 1);
  const unsigned char* recipe = input + (size == 0 ? 0 : 1);
  const unsigned char* data = input + header;
  const std::size_t length = size - header;

  const std::size_t recipe_used = header == 0 ? 0 : header - 1;
  const Bytes whole = encode_split(BlockEncoding::byte_by_byte, nullptr, 0, data, length);
  for (const BlockEncoding encoding : {BlockEncoding::byte_by_byte, BlockEncoding::shuffle, BlockEncoding::expand}) {
    if (lodrin::can_encode_with(encoding) &&
        encode_split(encoding, recipe, recipe_used, data, length) != whole)
      std::abort();
  }
  check_grammar(whole, data, length);

  const auto decoded = lodrin_test::decode_frame(whole);
  if (!decoded || decoded->size() != length || (length > 0 && std::memcmp(decoded->data(), data, length) != 0))
    std::abort();
  return 0;
}
