// Unit tests for the frame encoder: exact frames for the cases that matter, and round
// trips through a test decoder around the encoder's internal chunk edges.
#include "frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame_reference.h"

namespace {

using Bytes = std::vector<unsigned char>;

using lodrin_test::hex;

using lodrin::BlockEncoding;

// Every way put_block can run on this machine, so that each path is checked where it exists.
std::vector<std::pair<const char*, BlockEncoding>> available_encodings() {
  const std::pair<const char*, BlockEncoding> all[] = {
      {"byte by byte", BlockEncoding::byte_by_byte},
      {"shuffle", BlockEncoding::shuffle},
      {"expand", BlockEncoding::expand},
  };
  std::vector<std::pair<const char*, BlockEncoding>> available;
  for (const auto& encoding : all)
    if (lodrin::can_encode_with(encoding.second)) available.push_back(encoding);
  return available;
}

// Encodes `data` the way the transfer does: put_block on consecutive pieces of `piece` bytes.
Bytes encode_in_pieces(const Bytes& data, std::size_t piece, BlockEncoding encoding) {
  Bytes frame(lodrin::frame_start_size + lodrin::max_encoded_size(data.size()) + lodrin::frame_end_size);
  std::size_t size = lodrin::begin_frame(frame.data());
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t length = std::min(piece, data.size() - at);
    size += lodrin::put_block_with(encoding, data.data() + at, length, frame.data() + size);
  }
  size += lodrin::end_frame(frame.data() + size);
  frame.resize(size);
  return frame;
}

Bytes encode_byte_by_byte(const Bytes& data) {
  Bytes frame(lodrin::frame_start_size + lodrin::max_encoded_size(data.size()) + lodrin::frame_end_size);
  std::size_t size = lodrin::begin_frame(frame.data());
  for (const unsigned char& byte : data) size += lodrin::put_block(&byte, 1, frame.data() + size);
  size += lodrin::end_frame(frame.data() + size);
  frame.resize(size);
  return frame;
}

Bytes all_byte_values() {
  Bytes bytes(256);
  for (unsigned value = 0; value < 256; ++value) bytes[value] = static_cast<unsigned char>(value);
  return bytes;
}

struct FrameCase {
  const char* name;
  Bytes data;
  Bytes frame;
};

TEST(FrameEncoder, ProducesExactFrames) {
  ASSERT_FALSE(available_encodings().empty());
  Bytes ascending_frame = hex("FF");
  for (unsigned value = 0; value < 256; ++value) ascending_frame.push_back(static_cast<unsigned char>(value));
  ascending_frame.push_back(0xFF);  // the doubled 0xFF
  ascending_frame.push_back(0xFF);
  ascending_frame.push_back(0x23);

  const std::string signed_marker("\xff", 1);  // a char holding -1 must still be a marker

  const FrameCase cases[] = {
      {"empty file", {}, hex("FF FF 23")},
      {"one plain byte", hex("41"), hex("FF 41 FF 23")},
      {"one marker", hex("FF"), hex("FF FF FF FF 23")},
      {"end character alone is data", hex("23"), hex("FF 23 FF 23")},
      {"stuffed marker before end character", hex("FF 23"), hex("FF FF FF 23 FF 23")},
      {"marker between data", hex("41 FF 42"), hex("FF 41 FF FF 42 FF 23")},
      {"ends in a marker", hex("00 FF"), hex("FF 00 FF FF FF 23")},
      {"control bytes pass unchanged", hex("00 0A 0D 1A 23"), hex("FF 00 0A 0D 1A 23 FF 23")},
      {"marker from a signed char", Bytes(signed_marker.begin(), signed_marker.end()), hex("FF FF FF FF 23")},
      {"all 256 values ascending", all_byte_values(), ascending_frame},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, encoding] : available_encodings())
      EXPECT_EQ(encode_in_pieces(c.data, 1 << 20, encoding), c.frame) << name;
    EXPECT_EQ(encode_byte_by_byte(c.data), c.frame);
    EXPECT_EQ(lodrin::framed_size(lodrin::encoded_size(c.data.data(), c.data.size())), c.frame.size());
  }
  EXPECT_EQ(ascending_frame.size(), 260u);
}

// Inputs whose markers sit on, just before and just after the encoder's 16-, 32- and 64-byte
// edges, and inputs made of runs of markers that span several of them.
std::vector<Bytes> inputs_around_chunk_edges() {
  std::vector<Bytes> inputs;
  for (const std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 63u, 64u, 65u, 100u, 128u, 130u}) {
    for (std::size_t position = 0; position < length; ++position) {
      Bytes one_marker(length, 0x41);
      one_marker[position] = 0xFF;
      inputs.push_back(one_marker);
      Bytes one_plain(length, 0xFF);
      one_plain[position] = 0x23;
      inputs.push_back(one_plain);
    }
    inputs.push_back(Bytes(length, 0xFF));
  }
  std::mt19937 random(12345);
  for (const unsigned one_in : {2u, 3u, 16u, 256u}) {
    Bytes mixed(1000);
    for (unsigned char& byte : mixed)
      byte = random() % one_in == 0 ? 0xFF : static_cast<unsigned char>(random() % 255);
    inputs.push_back(mixed);
  }
  return inputs;
}

TEST(FrameEncoder, RoundTripsWhateverTheSplit) {
  for (const Bytes& data : inputs_around_chunk_edges()) {
    const Bytes expected = encode_byte_by_byte(data);
    ASSERT_EQ(lodrin::framed_size(lodrin::encoded_size(data.data(), data.size())), expected.size());
    for (const auto& [name, encoding] : available_encodings()) {
      for (const std::size_t piece : {1u, 7u, 16u, 17u, 32u, 64u, 65u, 4096u}) {
        const Bytes frame = encode_in_pieces(data, piece, encoding);
        ASSERT_EQ(frame, expected) << name << ", length " << data.size() << ", pieces of " << piece;
        ASSERT_EQ(lodrin_test::decode_frame(frame), data);
      }
    }
  }
}

TEST(FrameEncoder, AllMarkersLargerThanATransferBlock) {
  const Bytes data(300000, 0xFF);
  for (const auto& [name, encoding] : available_encodings()) {
    const Bytes frame = encode_in_pieces(data, 128 * 1024, encoding);
    EXPECT_EQ(frame.size(), 2 * data.size() + 3) << name;
    EXPECT_EQ(lodrin_test::decode_frame(frame), data) << name;
  }
}

TEST(FrameDecoder, RejectsMalformedFrames) {
  for (const char* text : {"", "41 FF 23", "FF", "FF 41", "FF FF 23 00", "FF FF 41 FF 23", "FF 41 FF"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(lodrin_test::decode_frame(hex(text)).has_value());
  }
}

}  // namespace
