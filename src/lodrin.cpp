// lodrin: sends one file, one way, to a device as one frame. This file holds main, the
// command line and the transfer; the encoder and the system calls live in the library.
#include <cstddef>
#include <memory>
#include <string>

#include "frame.h"
#include "system_io.h"

namespace lodrin {
namespace {

constexpr char usage_message[] = "Too few arguments. Please call lodrin <Filename> <Serial device>\n";

constexpr int exit_sent = 0;
constexpr int exit_usage = 1;
constexpr int exit_failed = 2;

// Large enough that system calls cost little per byte, small enough that input and
// output buffers together stay in a core's cache.
constexpr std::size_t block_size = 128 * 1024;

int report_failure(const char* path, const std::string& reason) {
  write_to_standard_error(std::string("lodrin: ") + path + ": " + reason + "\n");
  return exit_failed;
}

// Which side of the transfer failed, and why.
struct Failure {
  enum Side { none, input, device } side = none;
  Error error = no_error;
};

// Streams the whole frame from `input` to `device`, one block at a time. The end sequence
// goes out only after the input reported end of file, so that a failed read never leaves
// a complete-looking frame for a truncated file.
Failure stream_frame(const Descriptor& input, const Descriptor& device) {
  // One allocation for both, not value-initialised, so that pages a small file never
  // reaches are never touched. The frame starts half a page further into its page than the
  // data: at the same offset, the processor takes loads from the data for reloads of frame
  // bytes just stored (4K aliasing), which halves the encoder's speed on most files.
  constexpr std::size_t frame_offset = block_size + 2048;
  constexpr std::size_t frame_capacity = frame_start_size + max_encoded_size(block_size) + frame_end_size;
  const std::unique_ptr<unsigned char[]> buffers(new unsigned char[frame_offset + frame_capacity]);
  unsigned char* const data = buffers.get();
  unsigned char* const frame = buffers.get() + frame_offset;

  std::size_t pending = begin_frame(frame);
  for (;;) {
    const ReadResult read = read_some(input, data, block_size);
    if (read.error != no_error) return {Failure::input, read.error};
    if (read.size == 0) break;
    pending += put_block(data, read.size, frame + pending);
    if (const Error error = write_all(device, frame, pending)) return {Failure::device, error};
    pending = 0;
  }
  pending += end_frame(frame + pending);
  if (const Error error = write_all(device, frame, pending)) return {Failure::device, error};
  return {};
}

bool same_file(const FileIdentity& first, const FileIdentity& second) {
  return first.is_regular && second.is_regular && first.device == second.device &&
         first.inode == second.inode;
}

int send_file(const char* input_path, const char* device_path) {
  // The input first: a missing file must not cost the device, or a file named as the
  // device, its contents.
  Opened input = open_input(input_path);
  if (input.error) return report_failure(input_path, error_text(input.error));
  Opened device = open_device(device_path);
  if (device.error) return report_failure(device_path, error_text(device.error));
  if (same_file(input.identity, device.identity))
    return report_failure(device_path, "input file is output file");
  if (device.identity.is_regular) {
    if (const Error error = truncate_to_empty(device.descriptor))
      return report_failure(device_path, error_text(error));
  }

  const Failure failure = stream_frame(input.descriptor, device.descriptor);
  if (failure.side == Failure::input) return report_failure(input_path, error_text(failure.error));
  if (failure.side == Failure::device) return report_failure(device_path, error_text(failure.error));

  int status = exit_sent;
  if (const Error error = input.descriptor.close()) status = report_failure(input_path, error_text(error));
  // Errors from writes the system buffered can surface only here.
  if (const Error error = device.descriptor.close()) status = report_failure(device_path, error_text(error));
  return status;
}

}  // namespace
}  // namespace lodrin

int main(int argc, char* argv[]) {
  lodrin::open_missing_standard_streams();
  if (argc < 3) {
    lodrin::write_to_standard_error(lodrin::usage_message);
    return lodrin::exit_usage;
  }
  // Arguments after the second are ignored.
  return lodrin::send_file(argv[1], argv[2]);
}
