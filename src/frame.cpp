// The frame encoder. put_block is the hot path of every transfer, so it works on 64-byte
// stretches in the fastest way the processor allows: AVX-512's byte expand, with no branch
// on the data at all; else SSSE3's byte shuffle on stretches that hold a marker, with
// plain copies of those that do not; else the same one byte at a time.
#include "frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Not every x86 processor has SSSE3 or AVX-512, so the code that uses them is compiled for
// those instruction sets alone and chosen at run time; GCC and clang can do both. The
// AVX-512 path works on 64-bit masks, so it exists on x86-64 only.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define LODRIN_SHUFFLE_ENCODER 1
#include <immintrin.h>
// Not on macOS: few Macs have AVX-512 with VBMI2, and asking the processor there takes
// a run-time library that Apple's toolchains need not bring.
#if defined(__x86_64__) && !defined(__APPLE__)
#define LODRIN_EXPAND_ENCODER 1
// clang 18 and later also want evex512 named before 512-bit registers may be used; older
// compilers, GCC 12 among them, do not know the name.
#if defined(__clang__) && __clang_major__ >= 18
#define LODRIN_EXPAND_FEATURES "avx512f,avx512bw,avx512vbmi2,bmi2,popcnt,evex512"
#else
#define LODRIN_EXPAND_FEATURES "avx512f,avx512bw,avx512vbmi2,bmi2,popcnt"
#endif
#endif
#endif

namespace lodrin {
namespace {

constexpr std::size_t chunk_size = 16;
constexpr std::size_t stretch_size = 4 * chunk_size;

#if defined(__SSE2__)
bool has_marker_in_stretch(const unsigned char* data) {
  const __m128i marker = _mm_set1_epi8(static_cast<char>(frame_marker));
  __m128i found = _mm_setzero_si128();
  for (std::size_t at = 0; at < stretch_size; at += chunk_size) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, marker));
  }
  return _mm_movemask_epi8(found) != 0;
}
#else
// A word holds a marker byte exactly when its complement holds a zero byte, and the
// classic zero-byte test finds that without looking at the bytes one by one.
bool has_marker(std::uint64_t word) {
  const std::uint64_t inverted = ~word;
  return ((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) != 0;
}

bool has_marker_in_stretch(const unsigned char* data) {
  std::uint64_t found = 0;
  for (std::size_t at = 0; at < stretch_size; at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + at, sizeof word);
    found |= has_marker(word);
  }
  return found != 0;
}
#endif

// One byte at a time, without a branch on the byte: each byte is stored twice, in one
// 16-bit store, and the second copy is kept only for a marker. The spare byte stays inside
// max_encoded_size(length) because the output for input byte i starts at or before 2 * i.
// Counting markers, rather than moving an output pointer, keeps the chain from one byte to
// the next down to a single add.
std::size_t put_byte_by_byte(const unsigned char* data, std::size_t length, unsigned char* out) {
  std::size_t markers = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = data[i];
    const std::uint16_t twice = static_cast<std::uint16_t>(byte * 0x0101u);
    std::memcpy(out + i + markers, &twice, sizeof twice);
    markers += byte == frame_marker;
  }
  return length + markers;
}

struct ByteByByte {
  static std::size_t put_stretch(const unsigned char* data, unsigned char* out) {
    if (has_marker_in_stretch(data)) return put_byte_by_byte(data, stretch_size, out);
    std::memcpy(out, data, stretch_size);
    return stretch_size;
  }
};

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

struct ByShuffle {
  // Expands 16 bytes as two 8-byte halves. Each store writes a full 16 bytes, of which only
  // the half's size counts; the last one ends at most 32 bytes in, inside the chunk's
  // share of max_encoded_size.
  __attribute__((target("ssse3"))) static std::size_t put_chunk(__m128i bytes, unsigned markers,
                                                               unsigned char* out) {
    const unsigned low = markers & 0xFFu;
    const unsigned high = markers >> 8;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(bytes, shuffle_row(low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + shuffle_table.size[low]),
                     _mm_shuffle_epi8(_mm_srli_si128(bytes, 8), shuffle_row(high)));
    return std::size_t{shuffle_table.size[low]} + shuffle_table.size[high];
  }

  __attribute__((target("ssse3"))) static std::size_t put_stretch(const unsigned char* data, unsigned char* out) {
    const __m128i marker = _mm_set1_epi8(static_cast<char>(frame_marker));
    __m128i bytes[stretch_size / chunk_size];
    __m128i markers[stretch_size / chunk_size];
    __m128i found = _mm_setzero_si128();
    // Unrolled even at -O2, so that the vectors stay in registers.
#pragma GCC unroll 4
    for (std::size_t chunk = 0; chunk < stretch_size / chunk_size; ++chunk) {
      bytes[chunk] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + chunk * chunk_size));
      markers[chunk] = _mm_cmpeq_epi8(bytes[chunk], marker);
      found = _mm_or_si128(found, markers[chunk]);
    }
    if (_mm_movemask_epi8(found) == 0) {
      std::memcpy(out, data, stretch_size);
      return stretch_size;
    }
    std::size_t written = 0;
#pragma GCC unroll 4
    for (std::size_t chunk = 0; chunk < stretch_size / chunk_size; ++chunk) {
      const unsigned chunk_markers = static_cast<unsigned>(_mm_movemask_epi8(markers[chunk]));
      written += put_chunk(bytes[chunk], chunk_markers, out + written);
    }
    return written;
  }
};

bool processor_can_shuffle() {
#ifdef __APPLE__
  // Every Intel Mac that runs a supported macOS has SSSE3, and Apple's toolchains need not
  // bring the run-time library behind __builtin_cpu_supports.
  return true;
#else
  static const bool can_shuffle = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return can_shuffle;
#endif
}
#endif

#if LODRIN_EXPAND_ENCODER
// AVX-512's byte expand does a whole half-stretch without any branch on the data. That
// matters because on random bytes the shuffle path's "any marker here?" test is a coin
// toss, and its mispredictions cost more than the copying.
#define LODRIN_EXPAND_TARGET \
  __attribute__((target(LODRIN_EXPAND_FEATURES)))

struct ByExpand {
  // Expand spreads the input bytes over the output positions whose mask bit is set and
  // fills the others from a vector of markers, which are exactly the doubled markers'
  // second copies. Picture every input byte as two slots, the copy always kept and the
  // duplicate kept only for a marker: `kept` marks them, and extracting the "is a copy"
  // pattern through it gives where the copies land.
  LODRIN_EXPAND_TARGET static __mmask64 copy_positions(std::uint32_t markers) {
    const std::uint64_t copies = 0x5555555555555555u;
    const std::uint64_t kept = _pdep_u64(markers, ~copies) | copies;
    return _pext_u64(copies, kept);
  }

  // Half a stretch: 32 input bytes. The store writes 64 bytes, of which 32 plus one per
  // marker count; the second half's store ends at most 128 bytes in, inside the stretch's
  // share of max_encoded_size.
  LODRIN_EXPAND_TARGET static std::size_t put_half(const unsigned char* data, unsigned char* out) {
    const __mmask64 half = 0xFFFFFFFFu;
    const __m512i marker = _mm512_set1_epi8(static_cast<char>(frame_marker));
    const __m512i bytes = _mm512_maskz_loadu_epi8(half, data);
    const auto markers = static_cast<std::uint32_t>(_mm512_mask_cmpeq_epi8_mask(half, bytes, marker));
    const __m512i expanded = _mm512_mask_expand_epi8(marker, copy_positions(markers), bytes);
    _mm512_storeu_si512(out, expanded);
    return 32 + static_cast<std::size_t>(_mm_popcnt_u32(markers));
  }

  LODRIN_EXPAND_TARGET static std::size_t put_stretch(const unsigned char* data, unsigned char* out) {
    const std::size_t first = put_half(data, out);
    return first + put_half(data + 32, out + first);
  }
};

bool processor_can_expand() {
  static const bool can_expand = (__builtin_cpu_init(), __builtin_cpu_supports("avx512vbmi2") &&
                                                            __builtin_cpu_supports("avx512bw") &&
                                                            __builtin_cpu_supports("bmi2") &&
                                                            __builtin_cpu_supports("popcnt"));
  return can_expand;
}
#endif

// The block loop, written once and inlined into each form of put_block, so that the
// stretch step is compiled with its caller's instruction set and inlined as well.
template <class Expander>
__attribute__((always_inline)) inline std::size_t put_stretches(const unsigned char* data, std::size_t length,
                                                                unsigned char* out) {
  unsigned char* next = out;
  std::size_t done = 0;
  for (; done + stretch_size <= length; done += stretch_size) next += Expander::put_stretch(data + done, next);
  next += put_byte_by_byte(data + done, length - done, next);
  return static_cast<std::size_t>(next - out);
}

#if LODRIN_EXPAND_ENCODER
LODRIN_EXPAND_TARGET std::size_t put_stretches_by_expand(const unsigned char* data, std::size_t length,
                                                     unsigned char* out) {
  return put_stretches<ByExpand>(data, length, out);
}
#endif

#if LODRIN_SHUFFLE_ENCODER
__attribute__((target("ssse3"))) std::size_t put_stretches_by_shuffle(const unsigned char* data, std::size_t length,
                                                                  unsigned char* out) {
  return put_stretches<ByShuffle>(data, length, out);
}
#endif

}  // namespace

std::size_t begin_frame(unsigned char* out) {
  out[0] = frame_marker;
  return frame_start_size;
}

std::size_t encoded_size(const unsigned char* data, std::size_t length) {
  return length + static_cast<std::size_t>(std::count(data, data + length, frame_marker));
}

bool is_free_of_markers(const unsigned char* data, std::size_t length) {
  return std::memchr(data, frame_marker, length) == nullptr;
}

bool can_encode_with(BlockEncoding encoding) {
  switch (encoding) {
    case BlockEncoding::byte_by_byte:
      return true;
    case BlockEncoding::shuffle:
#if LODRIN_SHUFFLE_ENCODER
      return processor_can_shuffle();
#else
      return false;
#endif
    case BlockEncoding::expand:
#if LODRIN_EXPAND_ENCODER
      return processor_can_expand();
#else
      return false;
#endif
  }
  return false;
}

std::size_t put_block_with(BlockEncoding encoding, const unsigned char* data, std::size_t length,
                           unsigned char* out) {
#if LODRIN_EXPAND_ENCODER
  if (encoding == BlockEncoding::expand) return put_stretches_by_expand(data, length, out);
#endif
#if LODRIN_SHUFFLE_ENCODER
  if (encoding == BlockEncoding::shuffle) return put_stretches_by_shuffle(data, length, out);
#endif
  (void)encoding;  // only the portable path is left where neither of the above exists
  return put_stretches<ByteByByte>(data, length, out);
}

std::size_t put_block(const unsigned char* data, std::size_t length, unsigned char* out) {
  static const BlockEncoding fastest = can_encode_with(BlockEncoding::expand)    ? BlockEncoding::expand
                                       : can_encode_with(BlockEncoding::shuffle) ? BlockEncoding::shuffle
                                                                                 : BlockEncoding::byte_by_byte;
  return put_block_with(fastest, data, length, out);
}

std::size_t end_frame(unsigned char* out) {
  out[0] = frame_marker;
  out[1] = frame_end_character;
  return frame_end_size;
}

}  // namespace lodrin
