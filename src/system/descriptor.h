// Open files as lodrin holds them: a descriptor that reports its close, and the plain reads
// and writes that every kind of file takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/error.h"

namespace lodrin {

// The platform's own handle for an open file: a file descriptor on POSIX, a HANDLE on
// Windows, held in an integer wide enough for either. -1 is no handle on both.
using NativeHandle = std::intptr_t;

// Owns one open descriptor. close() is the way to release it, because it reports the
// error that buffered writes can leave for the close; the destructor only closes quietly
// on paths that have already failed.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(NativeHandle handle) : handle_(handle) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  NativeHandle handle() const { return handle_; }
  bool is_open() const { return handle_ != -1; }
  Error close();

 private:
  // Each platform's close, for paths where its error can change nothing.
  static void close_quietly(NativeHandle handle);

  NativeHandle handle_ = -1;
};

struct ReadResult {
  std::size_t size = 0;  // 0 with no_error means end of file
  Error error = no_error;
};

// One read of at most `capacity` bytes, retried on EINTR.
ReadResult read_some(const Descriptor& file, unsigned char* buffer, std::size_t capacity);

// Writes all `length` bytes, resuming after short writes and retrying on EINTR.
// A write that accepts nothing is an error (EIO), so the loop always ends. Where
// `written` is given, it receives how many bytes went out, also when the write failed.
Error write_all(const Descriptor& file, const unsigned char* data, std::size_t length,
                std::size_t* written = nullptr);

}  // namespace lodrin
