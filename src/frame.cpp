// The frame encoder. put_block is the hot path of every transfer, so it works on 16-byte
// chunks: chunks without markers, or of markers only, are copied or filled whole, and only
// chunks that mix the two are expanded, with a byte shuffle where the processor has one.
#include "frame.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// SSSE3's byte shuffle expands a mixed chunk in two steps instead of sixteen. Not every
// x86 processor has it, so it is compiled for that instruction set alone and chosen at
// run time; GCC and clang can do both.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define LODRIN_SHUFFLE_ENCODER 1
#include <tmmintrin.h>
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

// One byte at a time, but without a branch on the byte: the byte is always stored twice,
// in one 16-bit store, and the second copy is kept only for a marker. Its speed does not
// depend on how many markers there are, which is what dense, mixed data needs. The spare
// byte stays inside max_encoded_size(length) because the output for input byte i starts
// at or before 2 * i.
std::size_t put_mixed(const unsigned char* data, std::size_t length, unsigned char* out) {
  // Counting markers, rather than moving an output pointer, keeps the chain from one byte
  // to the next down to a single add.
  std::size_t markers = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = data[i];
    const std::uint16_t twice = static_cast<std::uint16_t>(byte * 0x0101u);
    std::memcpy(out + i + markers, &twice, sizeof twice);
    markers += byte == frame_marker;
  }
  return length + markers;
}

#if LODRIN_SHUFFLE_ENCODER
// For each pattern of markers among 8 input bytes, the shuffle that writes them with each
// marker doubled (0x80 leaves an output byte zero), and how many bytes that makes.
struct ShuffleTable {
  unsigned char source[256][16];
  unsigned char size[256];
};

constexpr ShuffleTable make_shuffle_table() {
  ShuffleTable table{};
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    unsigned size = 0;
    for (unsigned byte = 0; byte < 8; ++byte) {
      table.source[pattern][size++] = static_cast<unsigned char>(byte);
      if ((pattern >> byte) & 1u) table.source[pattern][size++] = static_cast<unsigned char>(byte);
    }
    for (unsigned unused = size; unused < 16; ++unused) table.source[pattern][unused] = 0x80;
    table.size[pattern] = static_cast<unsigned char>(size);
  }
  return table;
}

alignas(16) constexpr ShuffleTable shuffle_table = make_shuffle_table();

__m128i shuffle_row(unsigned pattern) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle_table.source[pattern]));
}

// Encodes one mixed chunk as two 8-byte halves. Each store writes a full 16 bytes, of which
// only the half's size counts; the last one ends at most 32 bytes in, inside the chunk's
// share of max_encoded_size.
__attribute__((target("ssse3"))) std::size_t put_mixed_chunk_by_shuffle(const unsigned char* data,
                                                                        unsigned char* out) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i markers = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(frame_marker)));
  const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(markers));
  const unsigned low = bits & 0xFFu;
  const unsigned high = bits >> 8;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, shuffle_row(low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + shuffle_table.size[low]),
                   _mm_shuffle_epi8(_mm_srli_si128(bytes, 8), shuffle_row(high)));
  return std::size_t{shuffle_table.size[low]} + shuffle_table.size[high];
}

bool processor_can_shuffle() {
  static const bool can_shuffle = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return can_shuffle;
}
#else
bool processor_can_shuffle() { return false; }
std::size_t put_mixed_chunk_by_shuffle(const unsigned char*, unsigned char*) { return 0; }
#endif

std::size_t put_mixed_chunk(const unsigned char* data, unsigned char* out, bool can_shuffle) {
  return can_shuffle ? put_mixed_chunk_by_shuffle(data, out) : put_mixed(data, chunk_size, out);
}

std::size_t put_chunks(const unsigned char* data, std::size_t length, unsigned char* out, bool can_shuffle) {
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
        next += put_mixed_chunk(data + done, next, can_shuffle);
        break;
    }
  }
  next += put_mixed(data + done, length - done, next);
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
  return put_chunks(data, length, out, processor_can_shuffle());
}

std::size_t put_block_without_shuffle(const unsigned char* data, std::size_t length, unsigned char* out) {
  return put_chunks(data, length, out, false);
}

std::size_t end_frame(unsigned char* out) {
  out[0] = frame_marker;
  out[1] = frame_end_character;
  return frame_end_size;
}

}  // namespace lodrin
