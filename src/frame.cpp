// The frame encoder. put_block is the hot path of every transfer, so it works on
// 16-byte chunks and keeps a per-byte path only for chunks that mix markers and data.
#include "frame.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lodrin {
namespace {

constexpr std::size_t chunk_size = 16;

enum class Chunk { no_markers, all_markers, mixed };

#if defined(__SSE2__)
Chunk classify(const unsigned char* data) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i markers = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(frame_marker)));
  const int bits = _mm_movemask_epi8(markers);
  if (bits == 0) return Chunk::no_markers;
  if (bits == 0xFFFF) return Chunk::all_markers;
  return Chunk::mixed;
}
#else
// Portable form: a word holds a marker byte exactly when its complement holds a zero byte,
// and the classic zero-byte test finds that without looking at bytes one by one.
bool has_marker(std::uint64_t word) {
  const std::uint64_t inverted = ~word;
  return ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) != 0;
}

Chunk classify(const unsigned char* data) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, data, sizeof low);
  std::memcpy(&high, data + sizeof low, sizeof high);
  if (low == ~std::uint64_t{0} && high == ~std::uint64_t{0}) return Chunk::all_markers;
  if (!has_marker(low) && !has_marker(high)) return Chunk::no_markers;
  return Chunk::mixed;
}
#endif

// One byte at a time, but without a branch on the byte: both copies are always stored and
// the second is kept only for a marker. Its speed does not depend on how many markers
// there are, which is what dense, mixed data needs. The spare store stays inside
// max_encoded_size(length) because output position i never passes 2 * i.
std::size_t put_mixed(const unsigned char* data, std::size_t length, unsigned char* out) {
  unsigned char* next = out;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = data[i];
    next[0] = byte;
    next[1] = byte;
    next += 1 + (byte == frame_marker);
  }
  return static_cast<std::size_t>(next - out);
}

}  // namespace

std::size_t begin_frame(unsigned char* out) {
  out[0] = frame_marker;
  return frame_start_size;
}

std::size_t put_byte(unsigned char byte, unsigned char* out) {
  out[0] = byte;
  if (byte != frame_marker) return 1;
  out[1] = frame_marker;
  return 2;
}

std::size_t put_block(const unsigned char* data, std::size_t length, unsigned char* out) {
  unsigned char* next = out;
  std::size_t done = 0;
  for (; done + chunk_size <= length; done += chunk_size) {
    switch (classify(data + done)) {
      case Chunk::no_markers:
        std::memcpy(next, data + done, chunk_size);
        next += chunk_size;
        break;
      case Chunk::all_markers:
        std::memset(next, frame_marker, 2 * chunk_size);
        next += 2 * chunk_size;
        break;
      case Chunk::mixed:
        next += put_mixed(data + done, chunk_size, next);
        break;
    }
  }
  next += put_mixed(data + done, length - done, next);
  return static_cast<std::size_t>(next - out);
}

std::size_t end_frame(unsigned char* out) {
  out[0] = frame_marker;
  out[1] = frame_end_character;
  return frame_end_size;
}

}  // namespace lodrin
