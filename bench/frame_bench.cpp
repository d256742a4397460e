// Encoder throughput at several marker densities, over one transfer-sized block that stays
// in cache, so that the numbers show the encoder and not the memory or the system.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "frame.h"

namespace {

constexpr std::size_t block_size = 128 * 1024;

// Random bytes where each byte is a marker with probability `markers` / 256; other bytes
// are random non-markers. 256/256 gives all markers, and "random" plain random bytes.
std::vector<unsigned char> make_block(unsigned markers, bool plain_random) {
  std::mt19937 random(42);
  std::vector<unsigned char> block(block_size);
  for (unsigned char& byte : block) {
    if (plain_random)
      byte = static_cast<unsigned char>(random());
    else
      byte = random() % 256 < markers ? 0xFF : static_cast<unsigned char>(random() % 255);
  }
  return block;
}

void encode(benchmark::State& state, unsigned markers, bool plain_random) {
  const std::vector<unsigned char> block = make_block(markers, plain_random);
  std::vector<unsigned char> out(lodrin::max_encoded_size(block.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(lodrin::put_block(block.data(), block.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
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
