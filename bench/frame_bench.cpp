// Encoder throughput at several marker densities, for put_block and for each encoding it
// can choose from. Each run encodes 32 different transfer-sized blocks in turn: one block
// repeated would let the branch predictor learn where its markers are, which real
// transfers never allow.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "frame.h"

namespace {

constexpr std::size_t block_size = 128 * 1024;
constexpr std::size_t block_count = 32;

// Random bytes where each byte is a marker with probability `markers` / 256; other bytes
// are random non-markers. 256/256 gives all markers, and "random" plain random bytes.
std::vector<unsigned char> make_blocks(unsigned markers, bool plain_random) {
  std::mt19937 random(42);
  std::vector<unsigned char> block(block_size * block_count);
  for (unsigned char& byte : block) {
    if (plain_random)
      byte = static_cast<unsigned char>(random());
    else
      byte = random() % 256 < markers ? 0xFF : static_cast<unsigned char>(random() % 255);
  }
  return block;
}

template <class Encoder>
void encode_with(benchmark::State& state, unsigned markers, bool plain_random, Encoder put_block) {
  // Laid out as the transfer lays out its buffers: the output half a page out of step with
  // the input, which keeps the processor from taking one for the other (4K aliasing).
  std::vector<unsigned char> memory = make_blocks(markers, plain_random);
  const std::size_t out_offset = memory.size() + 2048;
  memory.resize(out_offset + lodrin::max_encoded_size(block_size));
  const unsigned char* const blocks = memory.data();
  unsigned char* const out = memory.data() + out_offset;
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(put_block(blocks + next * block_size, block_size, out));
    benchmark::ClobberMemory();
    next = (next + 1) % block_count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_size));
}

void encode(benchmark::State& state, unsigned markers, bool plain_random) {
  encode_with(state, markers, plain_random, lodrin::put_block);
}

void encode_only_with(benchmark::State& state, lodrin::BlockEncoding encoding, unsigned markers,
                      bool plain_random) {
  if (!lodrin::can_encode_with(encoding)) {
    state.SkipWithError("this processor cannot run this encoding");
    return;
  }
  const auto put_block = [encoding](const unsigned char* data, std::size_t length, unsigned char* out) {
    return lodrin::put_block_with(encoding, data, length, out);
  };
  encode_with(state, markers, plain_random, put_block);
}

}  // namespace

BENCHMARK_CAPTURE(encode, random_bytes, 1, true);
BENCHMARK_CAPTURE(encode, no_markers, 0, false);
BENCHMARK_CAPTURE(encode, markers_1_in_256, 1, false);
BENCHMARK_CAPTURE(encode, markers_1_in_16, 16, false);
BENCHMARK_CAPTURE(encode, markers_1_in_4, 64, false);
BENCHMARK_CAPTURE(encode, markers_1_in_2, 128, false);
BENCHMARK_CAPTURE(encode, markers_3_in_4, 192, false);
BENCHMARK_CAPTURE(encode, all_markers, 256, false);

using lodrin::BlockEncoding;
BENCHMARK_CAPTURE(encode_only_with, byte_by_byte_random_bytes, BlockEncoding::byte_by_byte, 1, true);
BENCHMARK_CAPTURE(encode_only_with, byte_by_byte_all_markers, BlockEncoding::byte_by_byte, 256, false);
BENCHMARK_CAPTURE(encode_only_with, shuffle_random_bytes, BlockEncoding::shuffle, 1, true);
BENCHMARK_CAPTURE(encode_only_with, shuffle_all_markers, BlockEncoding::shuffle, 256, false);
BENCHMARK_CAPTURE(encode_only_with, expand_random_bytes, BlockEncoding::expand, 1, true);
BENCHMARK_CAPTURE(encode_only_with, expand_all_markers, BlockEncoding::expand, 256, false);

BENCHMARK_MAIN();
