// A strict frame decoder and a plain reference encoder, for the tests only: they check
// the real encoder and the program's output the way a receiver would read them.
#pragma once

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace lodrin_test {

// "FF 41 23" -> {0xFF, 0x41, 0x23}, so that table rows read like a hex dump.
inline std::vector<unsigned char> hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  std::istringstream stream(text);
  unsigned value = 0;
  while (stream >> std::hex >> value) bytes.push_back(static_cast<unsigned char>(value));
  return bytes;
}

// The data carried by `frame`, or nothing if `frame` is not exactly one well-formed frame:
// a start marker, pairs of markers for data markers, and a final marker and '#'.
inline std::optional<std::vector<unsigned char>> decode_frame(const unsigned char* frame,
                                                              std::size_t size) {
  constexpr unsigned char marker = 0xFF;
  constexpr unsigned char end = 0x23;
  if (size == 0 || frame[0] != marker) return std::nullopt;
  std::vector<unsigned char> data;
  std::size_t at = 1;
  while (at < size) {
    if (frame[at] != marker) {
      data.push_back(frame[at++]);
    } else if (at + 1 < size && frame[at + 1] == marker) {
      data.push_back(marker);
      at += 2;
    } else if (at + 2 == size && frame[at + 1] == end) {
      return data;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

inline std::optional<std::vector<unsigned char>> decode_frame(const std::vector<unsigned char>& frame) {
  return decode_frame(frame.data(), frame.size());
}

// The frame for `data`, built the obvious way, one byte at a time.
inline std::vector<unsigned char> reference_frame(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> frame{0xFF};
  for (const unsigned char byte : data) {
    frame.push_back(byte);
    if (byte == 0xFF) frame.push_back(byte);
  }
  frame.push_back(0xFF);
  frame.push_back(0x23);
  return frame;
}

}  // namespace lodrin_test
