// The ways the send loop could take a regular file's bytes to the device, timed side by side
// with a plain copy (read and write, as dd does), so that the choice of lodrin's way rests on
// figures from the machine at hand: read into a buffer and encode (lodrin's way); the file
// mapped in windows and encoded from the mapping, which saves the read's copy; and one
// gathered write per block straight from the read buffer, each marker doubled by a second
// reference to one marker byte, which saves the encoder's copy.
// Usage: read_paths INPUT OUTPUT [ROUNDS]; prints the median time of each over the copy's.
#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>



#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "frame.h"

namespace {

constexpr std::size_t block_size = 128 * 1024;
constexpr unsigned char marker = lodrin::frame_marker;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void write_all(int file, const unsigned char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t count = ::write(file, data, length);
    if (count <= 0) fail("write");
    data += count;
    length -= static_cast<std::size_t>(count);
  }
}

void write_gathered(int file, iovec* pieces, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::writev(file, pieces, static_cast<int>(count));
    if (written <= 0) fail("writev");
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<unsigned char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
}

// Encodes a block into `frame` and writes it, or writes it as it is where it holds no marker.
void send_block(int output, const unsigned char* data, std::size_t length, unsigned char* frame) {
  if (lodrin::is_free_of_markers(data, length)) {
    write_all(output, data, length);
    return;
  }
  write_all(output, frame, lodrin::put_block(data, length, frame));
}

struct Files {
  int input;
  int output;
};

void plain_copy(Files files) {
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[block_size]);
  ssize_t count = 0;
  while ((count = ::read(files.input, buffer.get(), block_size)) > 0)
    write_all(files.output, buffer.get(), static_cast<std::size_t>(count));
}

void read_and_encode(Files files) {
  const std::unique_ptr<unsigned char[]> data(new unsigned char[block_size]);
  const std::unique_ptr<unsigned char[]> frame(new unsigned char[lodrin::max_encoded_size(block_size)]);
  ssize_t count = 0;
  while ((count = ::read(files.input, data.get(), block_size)) > 0)
    send_block(files.output, data.get(), static_cast<std::size_t>(count), frame.get());
}

void mapped_windows(Files files, std::size_t window) {
  struct stat status {};
  if (::fstat(files.input, &status) != 0) fail("fstat");
  const auto size = static_cast<std::size_t>(status.st_size);
  const std::unique_ptr<unsigned char[]> frame(new unsigned char[lodrin::max_encoded_size(block_size)]);
  for (std::size_t offset = 0; offset < size; offset += window) {
    const std::size_t length = std::min(window, size - offset);
    void* const mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, files.input,
                                static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) fail("mmap");
    const auto* const bytes = static_cast<const unsigned char*>(mapped);
    for (std::size_t at = 0; at < length; at += block_size)
      send_block(files.output, bytes + at, std::min(block_size, length - at), frame.get());
    ::munmap(mapped, length);
  }
}

void gathered_writes(Files files) {
  static const unsigned char second_marker = marker;
  const std::unique_ptr<unsigned char[]> data(new unsigned char[block_size]);
  const std::unique_ptr<unsigned char[]> frame(new unsigned char[lodrin::max_encoded_size(block_size)]);
  std::vector<iovec> pieces(IOV_MAX);
  ssize_t count = 0;
  while ((count = ::read(files.input, data.get(), block_size)) > 0) {
    const unsigned char* at = data.get();
    const unsigned char* const end = at + count;
    std::size_t used = 0;
    while (at < end && used + 2 <= pieces.size()) {
      const auto* found = static_cast<const unsigned char*>(std::memchr(at, marker, static_cast<std::size_t>(end - at)));
      const unsigned char* const stop = found != nullptr ? found + 1 : end;
      pieces[used++] = {const_cast<unsigned char*>(at), static_cast<std::size_t>(stop - at)};
      if (found != nullptr) pieces[used++] = {const_cast<unsigned char*>(&second_marker), 1};
      at = stop;
    }
    if (at < end) {
      // Too many markers for one gathered write: encoded as lodrin does.
      send_block(files.output, data.get(), static_cast<std::size_t>(count), frame.get());
    } else {
      write_gathered(files.output, pieces.data(), used);
    }
  }
}

double seconds_of(const std::function<void(Files)>& way, const char* input, const char* output) {
  const Files files{::open(input, O_RDONLY), ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644)};
  if (files.input < 0 || files.output < 0) fail("open");
  const auto start = std::chrono::steady_clock::now();
  way(files);
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  ::close(files.input);
  ::close(files.output);
  return taken.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_paths INPUT OUTPUT [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const std::pair<const char*, std::function<void(Files)>> ways[] = {
      {"read and encode (lodrin)", read_and_encode},
      {"mapped windows of 1 MiB", [](Files files) { mapped_windows(files, std::size_t{1} << 20); }},
      {"mapped windows of 8 MiB", [](Files files) { mapped_windows(files, std::size_t{8} << 20); }},
      {"gathered writes from the read buffer", gathered_writes},
  };
  std::vector<std::vector<double>> ratios(std::size(ways));
  for (int round = 0; round < rounds; ++round) {
    // The copy before and after each way, so that a machine that drifts favours none.
    for (std::size_t index = 0; index < std::size(ways); ++index) {
      const double before = seconds_of(plain_copy, argv[1], argv[2]);
      const double way = seconds_of(ways[index].second, argv[1], argv[2]);
      const double after = seconds_of(plain_copy, argv[1], argv[2]);
      ratios[index].push_back(2 * way / (before + after));
    }
  }
  for (std::size_t index = 0; index < std::size(ways); ++index)
    std::printf("%s\t%.2f\n", ways[index].first, median(ratios[index]));
  return 0;
}
