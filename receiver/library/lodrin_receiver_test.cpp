// Unit tests for the frame decoder: the frame's edge cases read back, noise around
// frames, every way of splitting a stream between two pushes, overflow at the buffer's
// edge, each framing error and the way back in step, streaming through small buffers, and
// round trips through lodrin's own encoder.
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
    if (status != LODRIN_RECEIVER_FRAMING_ERROR && state.filled > 0)
      event.kept.assign(state.buffer, state.buffer + state.filled);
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
    {"marker then the start of a new frame's data", "FF 41 42 FF 0D 0A", 8, {framing_error(2)}, 0},
    {"the byte after a bad marker begins a new frame", "FF 41 FF 42 43 FF 23", 8, {framing_error(1), frame("42 43")},
     0},
    {"every bad pair breaks the frame it is in", "FF 41 FF 42 43 FF 44 FF 23", 8,
     {framing_error(1), framing_error(2), frame("44")}, 0},
    {"framing error in an overflowing frame", "FF 41 42 43 44 FF 00", 3, {framing_error(4)}, 0},
    {"the frame after a framing error may overflow in turn", "FF 41 FF 42 43 44 45 FF 23", 3,
     {framing_error(1), overflow(4, "42 43 44")}, 0},
    // A line that glitches once, at power-up or mid-transfer, costs at most one frame.
    {"a stray marker before three frames", "FF FF 41 FF 23 FF 42 FF 23 FF 43 FF 23", 8,
     {framing_error(0), frame("41"), frame("42"), frame("43")}, 0},
    {"noise holding a marker before a frame", "00 FF 7E FF 41 FF 23 FF 42 FF 23", 8,
     {framing_error(1), frame("41"), frame("42")}, 1},
    {"a sender cut off mid-frame, then a whole frame", "FF 41 42 FF 43 44 FF 23 FF 43 44 FF 23", 8,
     {framing_error(2), frame("43 44"), frame("43 44")}, 0},
    // One byte of a stuffed pair lost: the tail of the broken frame looks like a frame of its
    // own (the frame carries no check), and the frames after it are whole.
    {"a lost half of a pair, then the same frame twice", "FF 41 FF 42 FF 23 FF 41 FF FF 42 FF 23 FF 41 FF FF 42 FF 23",
     8, {framing_error(1), frame("42"), frame("41 FF 42"), frame("41 FF 42")}, 0},
    {"a stray marker before a frame that begins with a marker: its tail looks like a frame", "FF FF FF FF 41 FF 23 FF 42 FF 23", 8,
     {framing_error(1), frame("41"), frame("42")}, 0},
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

// The count of a frame's data stops at its limit, and a frame that passes it is too long,
// never a short frame: a length wraps on no target.
TEST(Receiver, LengthStopsAtItsLimitAndTheFrameOverflows) {
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    Receiver receiver(8);
    if (streaming) lodrin_receiver_init_streaming(&receiver.state, receiver.buffer.get(), 8);
    receiver.push(hex("FF 41"));
    receiver.state.length = UINT32_MAX - 2;
    EXPECT_EQ(receiver.push(hex("42 43 44 45 FF 23"), 1), (std::vector<Event>{{LODRIN_RECEIVER_OVERFLOW, UINT32_MAX, hex("41 42 43")}}));
    EXPECT_EQ(receiver.push(hex("FF 46 FF 23")), std::vector<Event>{frame("46")});
  }
}

// A streaming receiver that takes each full buffer and gives the other of two, as a UART
// interrupt does. Every frame end reports the data of all its buffers, so that it can be
// compared with a receiver whose buffer holds any frame whole.
struct StreamingReceiver {
  explicit StreamingReceiver(std::size_t buffer_size)
      : capacity(buffer_size), buffers{Bytes(buffer_size), Bytes(buffer_size)} {
    lodrin_receiver_init_streaming(&state, buffers[0].data(), capacity);
  }
  std::vector<Event> push(const Bytes& bytes, std::size_t piece = 0) {
    std::vector<Event> events;
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t used = 1;
      const lodrin_receiver_status status =
          piece == 0 ? lodrin_receiver_push(&state, bytes[at])
                     : lodrin_receiver_push_block(&state, bytes.data() + at, std::min(piece, bytes.size() - at), &used);
      at += used;
      if (status == LODRIN_RECEIVER_BUFFER_FULL) {
        EXPECT_EQ(state.filled, capacity);
        take_buffer();
        continue;
      }
      if (status == LODRIN_RECEIVER_MORE) continue;
      if (status != LODRIN_RECEIVER_FRAMING_ERROR) take_buffer();
      events.push_back({status, state.length, status == LODRIN_RECEIVER_FRAMING_ERROR ? Bytes{} : data});
      data.clear();
      if (status != LODRIN_RECEIVER_FRAMING_ERROR) give_next_buffer();  // between frames, as a caller may
    }
    return events;
  }
  void take_buffer() {
    data.insert(data.end(), state.buffer, state.buffer + state.filled);
    if (state.filled == capacity) give_next_buffer();
  }
  void give_next_buffer() {
    next = 1 - next;
    lodrin_receiver_next_buffer(&state, buffers[next].data(), capacity);
  }
  std::size_t capacity;
  Bytes buffers[2];
  int next = 0;
  Bytes data;
  lodrin_receiver state{};
};

// Streamed through buffers of any size, byte by byte or in blocks, every line decodes as it
// does into one buffer large enough for any of its frames.
TEST(Receiver, StreamsFramesOfAnyLengthThroughBuffersOfAnySize) {
  for (const StreamCase& c : stream_cases) {
    SCOPED_TRACE(c.name);
    Receiver whole(64);
    const std::vector<Event> expected = whole.push(hex(c.line));
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
      for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity << ", piece " << piece);
        StreamingReceiver streaming(capacity);
        EXPECT_EQ(streaming.push(hex(c.line), piece), expected);
        EXPECT_EQ(streaming.state.skipped, whole.state.skipped);
      }
    }
  }
}

TEST(Receiver, StreamingSaysBufferFullOnlyWhenMoreDataArrives) {
  uint8_t first[2] = {};
  uint8_t second[2] = {};
  lodrin_receiver receiver;
  lodrin_receiver_init_streaming(&receiver, first, 2);
  // Exactly the capacity: the frame ends without a word about a full buffer.
  for (const unsigned char byte : hex("FF 41 42 FF")) EXPECT_EQ(lodrin_receiver_push(&receiver, byte), LODRIN_RECEIVER_MORE);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0x23), LODRIN_RECEIVER_FRAME);
  EXPECT_EQ(receiver.filled, 2u);
  // One more: the third byte waits until the next buffer is given, then goes first into it.
  for (const unsigned char byte : hex("FF 43 44")) EXPECT_EQ(lodrin_receiver_push(&receiver, byte), LODRIN_RECEIVER_MORE);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0x45), LODRIN_RECEIVER_BUFFER_FULL);
  EXPECT_EQ(hex("43 44"), Bytes(first, first + receiver.filled));
  lodrin_receiver_next_buffer(&receiver, second, 2);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0xFF), LODRIN_RECEIVER_MORE);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0x23), LODRIN_RECEIVER_FRAME);
  EXPECT_EQ(receiver.length, 3u);
  EXPECT_EQ(hex("45"), Bytes(second, second + receiver.filled));
}

// A caller that does not give a buffer after BUFFER_FULL loses the rest of the frame, and is
// told so at its end, as a receiver that never streams is.
TEST(Receiver, StreamingWithoutTheNextBufferOverflows) {
  Receiver receiver(2);
  lodrin_receiver_init_streaming(&receiver.state, receiver.buffer.get(), 2);
  std::vector<lodrin_receiver_status> statuses;
  for (const unsigned char byte : hex("FF 41 42 43 44 FF 23 FF 45 FF 23"))
    statuses.push_back(lodrin_receiver_push(&receiver.state, byte));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), LODRIN_RECEIVER_BUFFER_FULL), 2);
  EXPECT_EQ(statuses[6], LODRIN_RECEIVER_OVERFLOW);
  EXPECT_EQ(statuses[10], LODRIN_RECEIVER_FRAME);
  EXPECT_EQ(receiver.state.length, 1u);
  EXPECT_EQ(receiver.state.buffer[0], 0x45);
}

// After a framing error, `length` still tells the broken frame's length, and the byte that
// begins the next frame goes into whichever buffer the caller gives.
TEST(Receiver, AfterAFramingErrorTheNextFrameBeginsInTheBufferGiven) {
  uint8_t first[4] = {};
  uint8_t second[4] = {};
  lodrin_receiver receiver;
  lodrin_receiver_init_streaming(&receiver, first, 4);
  for (const unsigned char byte : hex("FF 41 42 FF")) lodrin_receiver_push(&receiver, byte);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0x43), LODRIN_RECEIVER_FRAMING_ERROR);
  EXPECT_EQ(receiver.length, 2u);
  lodrin_receiver_next_buffer(&receiver, second, 4);
  for (const unsigned char byte : hex("44 FF")) lodrin_receiver_push(&receiver, byte);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0x23), LODRIN_RECEIVER_FRAME);
  EXPECT_EQ(receiver.length, 2u);
  EXPECT_EQ(hex("43 44"), Bytes(second, second + receiver.filled));

  // With no room given, that byte has nowhere to go: it is dropped, and said to be.
  for (const unsigned char byte : hex("FF 41 FF")) lodrin_receiver_push(&receiver, byte);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0x45), LODRIN_RECEIVER_FRAMING_ERROR);
  lodrin_receiver_next_buffer(&receiver, nullptr, 0);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0xFF), LODRIN_RECEIVER_MORE);
  EXPECT_EQ(lodrin_receiver_push(&receiver, 0x23), LODRIN_RECEIVER_OVERFLOW);
  EXPECT_EQ(receiver.length, 1u);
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
