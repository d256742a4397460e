// A strict decoder for frames, written for the tests only: it checks an encoder's output
// by reading it back the way a receiver would.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace lodrin_test {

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

}  // namespace lodrin_test
