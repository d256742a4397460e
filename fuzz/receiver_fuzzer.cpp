// libFuzzer target for the frame decoder. The input plays two parts: as data, it must come
// back whole from its own frame, however that frame is split into pushes; as a line, any
// bytes at all, pushed into a buffer of exactly the capacity it claims, must decode without
// touching memory outside it, and every frame it reports must fit what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame.h"
#include "lodrin_receiver.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes encode(const std::uint8_t* data, std::size_t size) {
  Bytes frame(lodrin::frame_start_size + lodrin::max_encoded_size(size) + lodrin::frame_end_size);
  std::size_t length = lodrin::begin_frame(frame.data());
  length += lodrin::put_block(data, size, frame.data() + length);
  length += lodrin::end_frame(frame.data() + length);
  frame.resize(length);
  return frame;
}

// decode(encode(x)) == x, with the frame split at `split` between two block pushes.
void check_round_trip(const std::uint8_t* data, std::size_t size, std::size_t split) {
  const Bytes frame = encode(data, size);
  split %= frame.size();  // the second push always ends the frame
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  lodrin_receiver receiver;
  lodrin_receiver_init(&receiver, buffer.get(), size);
  std::size_t used = 0;
  if (lodrin_receiver_push_block(&receiver, frame.data(), split, &used) != LODRIN_RECEIVER_MORE || used != split)
    std::abort();
  const lodrin_receiver_status status =
      lodrin_receiver_push_block(&receiver, frame.data() + split, frame.size() - split, &used);
  if (status != LODRIN_RECEIVER_FRAME || used != frame.size() - split || receiver.length != size) std::abort();
  if (size > 0 && std::memcmp(buffer.get(), data, size) != 0) std::abort();
}

// Any line into a buffer of `capacity` bytes, in pieces of `piece` bytes.
void check_any_line(const std::uint8_t* line, std::size_t size, std::size_t capacity, std::size_t piece) {
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  lodrin_receiver receiver;
  lodrin_receiver_init(&receiver, buffer.get(), capacity);
  for (std::size_t at = 0; at < size;) {
    std::size_t used = 0;
    const std::size_t length = piece < size - at ? piece : size - at;
    const lodrin_receiver_status status = lodrin_receiver_push_block(&receiver, line + at, length, &used);
    if (used == 0 || used > length || (status == LODRIN_RECEIVER_MORE && used != length)) std::abort();
    if (status == LODRIN_RECEIVER_FRAME && receiver.length > capacity) std::abort();
    if (status == LODRIN_RECEIVER_OVERFLOW && receiver.length <= capacity) std::abort();
    at += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 2) {
    check_round_trip(input, size, 0);
    return 0;
  }
  check_round_trip(input + 2, size - 2, input[0] * 256u + input[1]);
  check_any_line(input + 2, size - 2, input[0] % 64, 1 + input[1] % 32);
  return 0;
}
