// Encoder throughput at several marker densities. Each run encodes eight different
// transfer-sized blocks in turn: one block repeated would let the branch predictor learn
// where its markers are, which real transfers never allow.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "frame.h"

namespace {

constexpr std::size_t block_size = 128 * 1024;
constexpr std::size_t block_count = 8;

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

void encode(benchmark::State& state, unsigned markers, bool plain_random) {
  const std::vector<unsigned char> blocks = make_blocks(markers, plain_random);
  std::vector<unsigned char> out(lodrin::max_encoded_size(block_size));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lodrin::put_block(blocks.data() + next * block_size, block_size, out.data()));
    benchmark::ClobberMemory();
    next = (next + 1) % block_count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_size));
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

BENCHMARK_MAIN();
