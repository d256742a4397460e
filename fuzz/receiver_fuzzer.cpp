// libFuzzer target for the frame decoder. The input plays two parts: as data, it must come
// back whole from its own frame, however that frame is split into pushes; as a line, any
// bytes at all, pushed into a buffer of exactly the capacity it claims, must decode without
// touching memory outside it, and every frame it reports must fit what it was given; and
// streamed through a small buffer, the same line must give the same frames as through one
// buffer that holds the whole line.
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
    if (status == LODRIN_RECEIVER_FRAME && (receiver.length > capacity || receiver.filled != receiver.length))
      std::abort();
    if (status == LODRIN_RECEIVER_OVERFLOW && (receiver.length <= capacity || receiver.filled != capacity)) std::abort();
    at += used;
  }
}

// What one frame end said, with all the data of the frame.
struct FrameEnd {
  lodrin_receiver_status status;
  std::uint32_t length;
  Bytes data;
  bool operator==(const FrameEnd& other) const {
    return status == other.status && length == other.length && data == other.data;
  }
};

std::vector<FrameEnd> decode_whole(const std::uint8_t* line, std::size_t size) {
  Bytes buffer(size);
  lodrin_receiver receiver;
  lodrin_receiver_init(&receiver, buffer.data(), size);
  std::vector<FrameEnd> ends;
  for (std::size_t at = 0; at < size; ++at) {
    const lodrin_receiver_status status = lodrin_receiver_push(&receiver, line[at]);
    if (status == LODRIN_RECEIVER_FRAMING_ERROR) ends.push_back({status, receiver.length, {}});
    if (status == LODRIN_RECEIVER_FRAME || status == LODRIN_RECEIVER_OVERFLOW)
      ends.push_back({status, receiver.length, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(receiver.filled))});
  }
  return ends;
}

// Through one buffer of `capacity` bytes, emptied at each BUFFER_FULL, in blocks of `piece`.
std::vector<FrameEnd> decode_streaming(const std::uint8_t* line, std::size_t size, std::size_t capacity,
                                       std::size_t piece) {
  Bytes buffer(capacity);
  Bytes data;
  lodrin_receiver receiver;
  lodrin_receiver_init_streaming(&receiver, buffer.data(), capacity);
  std::vector<FrameEnd> ends;
  for (std::size_t at = 0; at < size;) {
    std::size_t used = 0;
    const lodrin_receiver_status status =
        lodrin_receiver_push_block(&receiver, line + at, piece < size - at ? piece : size - at, &used);
    at += used;
    if (status == LODRIN_RECEIVER_MORE || status == LODRIN_RECEIVER_FRAMING_ERROR) {
      if (status == LODRIN_RECEIVER_FRAMING_ERROR) ends.push_back({status, receiver.length, {}});
      if (status == LODRIN_RECEIVER_FRAMING_ERROR) data.clear();
      continue;
    }
    if (receiver.filled > capacity) std::abort();
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<long>(receiver.filled));
    if (status == LODRIN_RECEIVER_BUFFER_FULL) {
      if (receiver.filled != capacity) std::abort();
      lodrin_receiver_next_buffer(&receiver, buffer.data(), capacity);
      continue;
    }
    ends.push_back({status, receiver.length, data});
    data.clear();
  }
  return ends;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 2) {
    check_round_trip(input, size, 0);
    return 0;
  }
  check_round_trip(input + 2, size - 2, input[0] * 256u + input[1]);
  check_any_line(input + 2, size - 2, input[0] % 64, 1 + input[1] % 32);
  if (decode_streaming(input + 2, size - 2, 1 + input[0] % 16, 1 + input[1] % 32) != decode_whole(input + 2, size - 2))
    std::abort();
  return 0;
}
