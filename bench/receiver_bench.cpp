// The frame decoder's speed on this computer, through the byte push (as a UART interrupt
// feeds it) and through the block push (as a DMA buffer or a file feeds it), on a frame of
// random data with the usual share of markers, and streamed through a flash page.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "frame.h"
#include "lodrin_receiver.h"

namespace {

constexpr std::size_t data_size = 1 << 20;

std::vector<unsigned char> random_frame() {
  std::mt19937 random(42);
  std::vector<unsigned char> data(data_size);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
  std::vector<unsigned char> frame(lodrin::frame_start_size + lodrin::max_encoded_size(data_size) + lodrin::frame_end_size);
  std::size_t size = lodrin::begin_frame(frame.data());
  size += lodrin::put_block(data.data(), data.size(), frame.data() + size);
  size += lodrin::end_frame(frame.data() + size);
  frame.resize(size);
  return frame;
}

void ByteByByte(benchmark::State& state) {
  const std::vector<unsigned char> frame = random_frame();
  std::vector<uint8_t> buffer(data_size);
  lodrin_receiver receiver;
  lodrin_receiver_init(&receiver, buffer.data(), buffer.size());
  for (auto _ : state) {
    lodrin_receiver_status status = LODRIN_RECEIVER_MORE;
    for (const unsigned char byte : frame) status = lodrin_receiver_push(&receiver, byte);
    if (status != LODRIN_RECEIVER_FRAME) state.SkipWithError("the frame did not decode");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void Block(benchmark::State& state) {
  const std::vector<unsigned char> frame = random_frame();
  std::vector<uint8_t> buffer(data_size);
  lodrin_receiver receiver;
  lodrin_receiver_init(&receiver, buffer.data(), buffer.size());
  for (auto _ : state) {
    std::size_t used = 0;
    if (lodrin_receiver_push_block(&receiver, frame.data(), frame.size(), &used) != LODRIN_RECEIVER_FRAME)
      state.SkipWithError("the frame did not decode");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// As a bootloader streams an image into flash: through one 1 KiB page, taken at each
// BUFFER_FULL.
void StreamingBlock(benchmark::State& state) {
  const std::vector<unsigned char> frame = random_frame();
  std::vector<uint8_t> page(1024);
  lodrin_receiver receiver;
  lodrin_receiver_init_streaming(&receiver, page.data(), page.size());
  for (auto _ : state) {
    const unsigned char* at = frame.data();
    std::size_t left = frame.size();
    lodrin_receiver_status status = LODRIN_RECEIVER_MORE;
    while (left > 0) {
      std::size_t used = 0;
      status = lodrin_receiver_push_block(&receiver, at, left, &used);
      at += used;
      left -= used;
      if (status == LODRIN_RECEIVER_BUFFER_FULL) {
        benchmark::DoNotOptimize(page.data());
        lodrin_receiver_next_buffer(&receiver, page.data(), page.size());
      }
    }
    if (status != LODRIN_RECEIVER_FRAME) state.SkipWithError("the frame did not decode");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

BENCHMARK(ByteByByte)->Unit(benchmark::kMicrosecond);
BENCHMARK(Block)->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamingBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
