// The frame encoder: turns a file's bytes into the bytes the device receives.
// Pure by design: it writes into memory the caller owns and makes no system calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lodrin {

// The frame is: marker, the data with every marker doubled, marker, end character.
constexpr unsigned char frame_marker = 0xFF;
constexpr unsigned char frame_end_character = 0x23;  // '#'

constexpr std::size_t frame_start_size = 1;
constexpr std::size_t frame_end_size = 2;

// The most bytes put_block can write for `length` input bytes (every byte a marker).
constexpr std::size_t max_encoded_size(std::size_t length) { return 2 * length; }

// The bytes put_block writes for `data`, exactly: each marker counted twice. Callers that
// must know a frame's size before or without encoding it (the wait for a board's answer,
// the count of what a stall left unsent) take it from here.
std::size_t encoded_size(const unsigned char* data, std::size_t length);

// A whole frame's size around data that encodes to `encoded` bytes.
constexpr std::uint64_t framed_size(std::uint64_t encoded) { return frame_start_size + encoded + frame_end_size; }

// Each operation writes at `out` and returns how many bytes it wrote. They are used in
// this order for one frame: begin_frame, then put_block over the data in file order, as
// one block or many, then end_frame. None of them keeps state between calls.
std::size_t begin_frame(unsigned char* out);
// `out` must have room for max_encoded_size(length) bytes, even when fewer are written.
std::size_t put_block(const unsigned char* data, std::size_t length, unsigned char* out);
std::size_t end_frame(unsigned char* out);

// True when `data` holds no marker, so that its encoding is the data itself and the caller
// can send it without copying.
bool is_free_of_markers(const unsigned char* data, std::size_t length);

// The ways put_block can run, all giving the same bytes. put_block takes the fastest one
// the processor has; the others are here so that tests can check every path the machine
// running them supports.
enum class BlockEncoding { byte_by_byte, shuffle, expand };
bool can_encode_with(BlockEncoding encoding);
// Like put_block, with the given encoding, which can_encode_with must allow.
std::size_t put_block_with(BlockEncoding encoding, const unsigned char* data, std::size_t length,
                           unsigned char* out);

}  // namespace lodrin
