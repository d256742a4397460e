// Unit tests for the frame decoder: the frame's edge cases read back, noise around
// frames, every way of splitting a stream between two pushes, overflow at the buffer's
// edge, each framing error, and round trips through lodrin's own encoder.
#include "lodrin_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame.h"
#include "frame_reference.h"

namespace {

using Bytes = std::vector<unsigned char>;

using lodrin_test::hex;

// What one push reported, with the data the buffer held when it did.
struct Event {
  lodrin_receiver_status status;
  std::size_t length;
  Bytes kept;
  bool operator==(const Event& other) const {
    return status == other.status && length == other.length && kept == other.kept;
  }
};

std::ostream& operator<<(std::ostream& out, const Event& event) {
  out << "{status " << event.status << ", length " << event.length << ", kept";
  for (const unsigned char byte : event.kept) out << ' ' << std::hex << unsigned(byte) << std::dec;
  return out << '}';
}

Event frame(const std::string& data) {
  const Bytes bytes = hex(data);
  return {LODRIN_RECEIVER_FRAME, bytes.size(), bytes};
}
Event overflow(std::size_t length, const std::string& kept) { return {LODRIN_RECEIVER_OVERFLOW, length, hex(kept)}; }
Event framing_error(std::size_t length) { return {LODRIN_RECEIVER_FRAMING_ERROR, length, {}}; }

// A receiver with a buffer of exactly `capacity` bytes, so that the sanitizers catch a
// store past it.
struct Receiver {
  explicit Receiver(std::size_t capacity) : buffer(new uint8_t[capacity]) {
    lodrin_receiver_init(&state, capacity == 0 ? nullptr : buffer.get(), capacity);
  }
  Event event(lodrin_receiver_status status) const {
    Event event{status, state.length, {}};
    if (status != LODRIN_RECEIVER_FRAMING_ERROR)
      event.kept.assign(state.buffer, state.buffer + std::min(state.length, state.capacity));
    return event;
  }
  // Pushes `bytes` as blocks of at most `piece` bytes (0: one byte at a time through the
  // byte push), and returns every frame end they produced.
  std::vector<Event> push(const Bytes& bytes, std::size_t piece = 0) {
    std::vector<Event> events;
    for (std::size_t at = 0; at < bytes.size();) {
      if (piece == 0) {
        const lodrin_receiver_status status = lodrin_receiver_push(&state, bytes[at++]);
        if (status != LODRIN_RECEIVER_MORE) events.push_back(event(status));
        continue;
      }
      const std::size_t size = std::min(piece, bytes.size() - at);
      std::size_t used = 0;
      const lodrin_receiver_status status = lodrin_receiver_push_block(&state, bytes.data() + at, size, &used);
      EXPECT_TRUE(used == size || (used > 0 && used < size && status != LODRIN_RECEIVER_MORE)) << used;
      at += used;
      if (status != LODRIN_RECEIVER_MORE) events.push_back(event(status));
    }
    return events;
  }
  std::unique_ptr<uint8_t[]> buffer;
  lodrin_receiver state{};
};

struct StreamCase {
  const char* name;
  const char* line;  // what arrives, as hex
  std::size_t capacity;
  std::vector<Event> events;
  unsigned skipped;
};

const StreamCase stream_cases[] = {
    {"empty frame", "FF FF 23", 8, {frame("")}, 0},
    {"one byte", "FF 41 FF 23", 8, {frame("41")}, 0},
    {"one marker byte, stuffed", "FF FF FF FF 23", 8, {frame("FF")}, 0},
    {"end character first is data, outside the pair rule", "FF 23 FF 23", 8, {frame("23")}, 0},
    {"stuffed pair then end character is data", "FF FF FF 23 FF 23", 8, {frame("FF 23")}, 0},
    {"data ending in a marker", "FF 41 FF FF FF 23", 8, {frame("41 FF")}, 0},
    {"other values pass as they are", "FF 00 0A 0D 1A 23 FF 23", 8, {frame("00 0A 0D 1A 23")}, 0},
    {"boot messages before the start byte are skipped and counted", "0D 0A 62 6F 6F 74 FF 41 FF 23", 8,
     {frame("41")}, 6},
    {"noise between frames", "FF 41 FF 23 00 23 23 FF 42 FF 23", 8, {frame("41"), frame("42")}, 3},
    {"a frame not yet ended reports nothing", "FF 41 42 FF FF", 8, {}, 0},
    {"exactly the capacity fits", "FF 41 42 43 FF 23", 3, {frame("41 42 43")}, 0},
    {"one past the capacity overflows", "FF 41 42 43 44 FF 23", 3, {overflow(4, "41 42 43")}, 0},
    {"a stuffed marker past the capacity", "FF 41 42 43 FF FF 44 FF 23", 3, {overflow(5, "41 42 43")}, 0},
    {"after an overflow the next frame is whole", "FF 41 42 43 44 45 FF 23 FF 46 FF 23", 3,
     {overflow(5, "41 42 43"), frame("46")}, 0},
    {"no buffer at all still finds empty frames", "FF 41 FF 23 FF FF 23", 0, {overflow(1, ""), frame("")}, 0},
    {"marker then a data byte", "FF 41 FF 42", 8, {framing_error(1)}, 0},
    {"marker then zero right after the start byte", "FF FF 00", 8, {framing_error(0)}, 0},
    {"marker then the start of a new frame's data", "FF 41 42 FF 0D 0A", 8, {framing_error(2)}, 1},
    {"after a framing error the next start byte begins a frame", "FF 41 FF 42 43 FF 44 FF 23", 8,
     {framing_error(1), frame("44")}, 1},
    {"framing error in an overflowing frame", "FF 41 42 43 44 FF 00", 3, {framing_error(4)}, 0},
};

TEST(Receiver, DecodesStreamsByteByByte) {
  for (const StreamCase& c : stream_cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver(c.capacity);
    EXPECT_EQ(receiver.push(hex(c.line)), c.events);
    EXPECT_EQ(receiver.state.skipped, c.skipped);
  }
}

// The same results whatever the blocks the bytes arrive in: every split into two pushes,
// and blocks of one byte.
TEST(Receiver, DecodesStreamsSplitAnywhereIntoBlocks) {
  for (const StreamCase& c : stream_cases) {
    SCOPED_TRACE(c.name);
    const Bytes line = hex(c.line);
    for (std::size_t split = 0; split <= line.size(); ++split) {
      SCOPED_TRACE(split);
      Receiver receiver(c.capacity);
      std::vector<Event> events = receiver.push(Bytes(line.begin(), line.begin() + static_cast<long>(split)), 64);
      const std::vector<Event> rest = receiver.push(Bytes(line.begin() + static_cast<long>(split), line.end()), 64);
      events.insert(events.end(), rest.begin(), rest.end());
      EXPECT_EQ(events, c.events);
      EXPECT_EQ(receiver.state.skipped, c.skipped);
    }
    Receiver one_at_a_time(c.capacity);
    EXPECT_EQ(one_at_a_time.push(line, 1), c.events);
  }
}

TEST(Receiver, BlockPushStopsAtTheEndOfEachFrame) {
  Receiver receiver(8);
  const Bytes line = hex("FF 41 FF 23 FF 42 FF 23");
  std::size_t used = 0;
  EXPECT_EQ(lodrin_receiver_push_block(&receiver.state, line.data(), line.size(), &used), LODRIN_RECEIVER_FRAME);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(lodrin_receiver_push_block(&receiver.state, line.data() + 4, 4, &used), LODRIN_RECEIVER_FRAME);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(receiver.state.buffer[0], 0x42);
  EXPECT_EQ(lodrin_receiver_push_block(&receiver.state, line.data(), 0, &used), LODRIN_RECEIVER_MORE);
  EXPECT_EQ(used, 0u);
}

TEST(Receiver, SkippedCountStopsAtItsLimitAndResetClearsIt) {
  Receiver receiver(8);
  EXPECT_TRUE(receiver.push(Bytes(70000, 0x55), 4096).empty());
  EXPECT_EQ(receiver.state.skipped, 65535u);
  receiver.push(hex("FF 41"));
  lodrin_receiver_reset(&receiver.state);
  EXPECT_EQ(receiver.state.skipped, 0u);
  // Reset mid-frame: what follows is noise until the next start byte.
  EXPECT_EQ(receiver.push(hex("42 FF 23 FF 23")), std::vector<Event>{frame("23")});
  EXPECT_EQ(receiver.state.skipped, 1u);
}

// Frames made by lodrin's encoder, one after another with noise between them, come back
// as the data that went in.
TEST(Receiver, ReadsBackWhatTheEncoderWrites) {
  std::mt19937 random(5);
  std::vector<Bytes> files = {{}, Bytes(1000, 0xFF), Bytes(1000, 0x23), hex("23"), hex("FF 23")};
  Bytes all_values(256);
  for (unsigned value = 0; value < 256; ++value) all_values[value] = static_cast<unsigned char>(value);
  files.push_back(all_values);
  for (int count = 0; count < 20; ++count) {
    Bytes file(random() % 5000);
    for (unsigned char& byte : file) byte = random() % 4 == 0 ? 0xFF : static_cast<unsigned char>(random());
    files.push_back(file);
  }
  Bytes line;
  std::vector<Event> expected;
  for (const Bytes& file : files) {
    line.push_back(0x0A);  // noise, never a marker
    Bytes encoded(lodrin::frame_start_size + lodrin::max_encoded_size(file.size()) + lodrin::frame_end_size);
    std::size_t size = lodrin::begin_frame(encoded.data());
    size += lodrin::put_block(file.data(), file.size(), encoded.data() + size);
    size += lodrin::end_frame(encoded.data() + size);
    line.insert(line.end(), encoded.begin(), encoded.begin() + static_cast<long>(size));
    expected.push_back({LODRIN_RECEIVER_FRAME, file.size(), file});
  }
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    Receiver receiver(5000);
    EXPECT_EQ(receiver.push(line, piece), expected);
    EXPECT_EQ(receiver.state.skipped, files.size());
  }
}

}  // namespace
