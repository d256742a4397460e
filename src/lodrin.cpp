// lodrin: sends one file, one way, to a device as one frame. This file holds main, the
// command line and the transfer; the encoder and the system calls live in the library.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "hints.h"
#include "line_settings.h"
#include "line_watch.h"
#include "line_settings.h"
#include "messages.h"
#include "progress.h"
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

int report_failure(const char* path, const std::string& reason, const std::string& hint = "") {
  write_to_standard_error("lodrin: " + shown(path) + ": " + reason + "\n" + hint);
  return exit_failed;
}

// What is known of a device from its open descriptor, for a failure while writing.
DeviceKind kind_of_open_device(const FileIdentity& identity) {
  DeviceKind device;
  device.is_character_device = identity.is_character_device;
  device.is_serial_hardware = identity.is_serial_hardware;
  device.has_no_chip = identity.has_no_chip;
  return device;
}

// What is known of a device that would not open.
DeviceKind kind_of_unopened_device(const char* device_path, const Opened& device) {
  DeviceKind kind;
  kind.is_character_device = is_character_device(device_path);
  const SerialPortKind serial = serial_port_kind(device_path);
  kind.is_serial_hardware = serial.is_serial_hardware;
  kind.has_no_chip = serial.has_no_chip;
  kind.failed_while_opening = true;
  kind.is_missing_port = device.is_missing_port;
  return kind;
}

int report_device_failure(const char* device_path, Error error, DeviceKind device) {
  // Looked up only for the hints that use them.
  if (device.is_character_device && error.condition == EACCES) device.access = node_access(device_path);
  if (device.is_missing_port) device.ports_present = serial_ports_present();
  if (device.is_character_device && error.condition == EBUSY) device.busy = busy_port_facts(device_path);
  return report_failure(device_path, error_text(error), hint_for(error, device));
}

// The progress line and the piece size that keeps it moving, when a person is watching.
struct ProgressReport {
  ProgressLine line;
  PieceSizer pieces;
};

// Moves the line, while lodrin is in the foreground: a background job would draw over
// the shell's prompt. Once the line is on the screen, an interrupt ends it first.
void show_progress(ProgressReport& progress, std::uint64_t sent, std::uint64_t now) {
  if (!is_in_foreground_of_standard_error()) return;
  const bool was_drawn = progress.line.was_drawn();
  write_to_standard_error(progress.line.update(sent, now, standard_error_width()));
  if (!was_drawn && progress.line.was_drawn()) write_on_interrupt("\n");
}

void finish_progress(ProgressReport& progress, std::uint64_t sent) {
  if (is_in_foreground_of_standard_error())
    write_to_standard_error(progress.line.finish(sent, monotonic_milliseconds(), standard_error_width()));
  write_on_interrupt("");
}

// Where the frame goes: the device, the watch over its line where it is a port with an
// output queue, and the progress report where a person is watching.
struct Sink {
  const Descriptor& device;
  LineWatch* line;
  ProgressReport* progress;
};

// How a write ended: all written, failed, or stopped by a line that does not move.
struct WriteOutcome {
  Error error = no_error;
  bool stalled = false;
};

// A write to a port blocks while its queue is full, and with nobody reading it would block
// forever. So it is made in turns of half a second, and the line is looked at in between.
WriteOutcome write_watching_line(const Descriptor& device, const unsigned char* data, std::size_t length,
                                 std::size_t& written, LineWatch& line) {
  constexpr unsigned turn_milliseconds = 500;
  written = 0;
  while (written < length) {
    const WriteResult result = write_for_at_most(device, data + written, length - written, turn_milliseconds);
    written += result.written;
    if (result.error) return {result.error, false};
    if (line.has_stalled(result.written)) return {no_error, true};
  }
  return {};
}

WriteOutcome write_to(const Sink& sink, const unsigned char* data, std::size_t length, std::size_t& written) {
  if (sink.line) return write_watching_line(sink.device, data, length, written, *sink.line);
  return {write_all(sink.device, data, length, &written), false};
}

// How a block's write ended, and how many of the file's and the frame's bytes went out.
struct BlockResult {
  WriteOutcome ended;
  std::uint64_t data_bytes_out = 0;
  std::size_t frame_bytes_out = 0;
};

// File bytes, not frame bytes, for `frame_bytes` of a block of `length` frame bytes that
// carries `data_size` file bytes: stuffing is spread over the block in proportion.
std::uint64_t data_bytes_in(std::size_t frame_bytes, std::size_t length, std::size_t data_size) {
  return length == 0 ? 0 : static_cast<std::uint64_t>(data_size) * frame_bytes / length;
}

// Writes one encoded block that carries `data_size` bytes of the file. With a progress
// report, the block goes out in pieces and the line moves after each one.
BlockResult write_block(const Sink& sink, const unsigned char* bytes, std::size_t length, std::size_t data_size,
                        std::uint64_t sent_before) {
  ProgressReport* const progress = sink.progress;
  std::size_t done = 0;
  while (done < length) {
    const std::size_t piece = progress ? std::min(progress->pieces.next_piece(), length - done) : length - done;
    // The clock is read only for the progress line, not on the plain path.
    const std::uint64_t start = progress ? monotonic_milliseconds() : 0;
    std::size_t written = 0;
    const WriteOutcome ended = write_to(sink, bytes + done, piece, written);
    done += written;
    if (ended.error || ended.stalled) return {ended, data_bytes_in(done, length, data_size), done};
    if (progress) {
      const std::uint64_t now = monotonic_milliseconds();
      progress->pieces.record(piece, now - start);
      show_progress(*progress, sent_before + data_bytes_in(done, length, data_size), now);
    }
  }
  return {{}, data_size, length};
}

// How the transfer ended: which side failed and why, and how much went out.
struct Outcome {
  enum Side { none, input, device } failed_side = none;
  Error error = no_error;
  std::uint64_t bytes_sent = 0;           // of the file
  std::uint64_t frame_bytes_written = 0;  // taken by the device
  // For a line that stopped moving: the frame bytes made but never taken, and whether the
  // input still held more that was never read.
  bool stalled = false;
  std::uint64_t frame_bytes_not_taken = 0;
  bool input_left = false;
};

// Notes one block's write in `outcome`; returns false when the transfer must stop there.
bool record_block(Outcome& outcome, const BlockResult& block, std::size_t encoded_size, bool input_left) {
  outcome.bytes_sent += block.data_bytes_out;
  outcome.frame_bytes_written += block.frame_bytes_out;
  if (!block.ended.error && !block.ended.stalled) return true;
  outcome.failed_side = Outcome::device;
  outcome.error = block.ended.error;
  outcome.stalled = block.ended.stalled;
  outcome.frame_bytes_not_taken = encoded_size - block.frame_bytes_out + (input_left ? frame_end_size : 0);
  outcome.input_left = input_left;
  return false;
}

// Streams the whole frame from `input` to the sink, one block at a time. The end sequence
// goes out only after the input reported end of file, so that a failed read never leaves
// a complete-looking frame for a truncated file.
// A regular file named as the device is emptied only once the input has answered with
// data or its end: arguments given the wrong way round, or an input that cannot be read,
// must not cost the file its contents.
Outcome stream_frame(const Descriptor& input, const Sink& sink, bool empty_device_first) {
  // One allocation for both, not value-initialised, so that pages a small file never
  // reaches are never touched. The frame starts half a page further into its page than the
  // data: at the same offset, the processor takes loads from the data for reloads of frame
  // bytes just stored (4K aliasing), which halves the encoder's speed on most files.
  constexpr std::size_t frame_offset = block_size + 2048;
  constexpr std::size_t frame_capacity = frame_start_size + max_encoded_size(block_size) + frame_end_size;
  const std::unique_ptr<unsigned char[]> buffers(new unsigned char[frame_offset + frame_capacity]);
  unsigned char* const data = buffers.get();
  unsigned char* const frame = buffers.get() + frame_offset;

  Outcome outcome;
  std::size_t pending = begin_frame(frame);
  for (bool first = true;; first = false) {
    const ReadResult read = read_some(input, data, block_size);
    if (read.error) {
      outcome.failed_side = Outcome::input;
      outcome.error = read.error;
      return outcome;
    }
    if (first && empty_device_first) {
      if (const Error error = truncate_to_empty(sink.device)) return {Outcome::device, error};
    }
    if (read.size == 0) break;
    // A block without a marker is its own encoding: it goes out as read, with no copy,
    // unless the start byte is still waiting to go before it.
    const bool send_as_read = pending == 0 && is_free_of_markers(data, read.size);
    if (!send_as_read) pending += put_block(data, read.size, frame + pending);
    const unsigned char* const encoded = send_as_read ? data : frame;
    const std::size_t encoded_size = send_as_read ? read.size : pending;
    const BlockResult block = write_block(sink, encoded, encoded_size, read.size, outcome.bytes_sent);
    if (!record_block(outcome, block, encoded_size, true)) return outcome;
    pending = 0;
  }
  pending += end_frame(frame + pending);
  record_block(outcome, write_block(sink, frame, pending, 0, outcome.bytes_sent), pending, false);
  return outcome;
}

// A terminal holds written bytes until the line takes them, and a port's close drops what
// is left once its closing wait runs out, without saying so. Success therefore waits
// until the frame has left: as long as the queue keeps moving, and no longer than the
// port's own closing wait once it stops.
Outcome wait_for_line(const Descriptor& device, Outcome sent, LineWatch& line, ProgressReport* progress) {
  const bool counts_exactly = counts_queue_exactly(device);
  unsigned pause = 1;  // short at first, so that a fast line costs next to nothing
  while (line.queued() && *line.queued() > 0) {
    if (progress) {
      progress->line.set_still_queued(still_queued_figure(*line.queued(), sent.frame_bytes_written, counts_exactly));
      show_progress(*progress, sent.bytes_sent, monotonic_milliseconds());
    }
    sleep_milliseconds(pause);
    pause = std::min(pause * 2, 50u);
    if (line.has_stalled(0)) {
      sent.failed_side = Outcome::device;
      sent.stalled = true;
      return sent;
    }
  }
  if (progress) progress->line.set_still_queued("");
  // The hardware's own buffer, which the driver bounds.
  if (const Error error = wait_until_sent(device)) {
    sent.failed_side = Outcome::device;
    sent.error = error;
  }
  return sent;
}

// The frame bytes that the rest of `input` would have made before the end sequence, or
// nothing where the rest cannot be read.
std::optional<std::uint64_t> frame_bytes_of_rest(const Descriptor& input) {
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[block_size]);
  std::uint64_t bytes = 0;
  for (;;) {
    const ReadResult read = read_some(input, buffer.get(), block_size);
    if (read.error) return std::nullopt;
    if (read.size == 0) return bytes;
    bytes += read.size + static_cast<std::uint64_t>(std::count(buffer.get(), buffer.get() + read.size, frame_marker));
  }
}

// After the line stalled: discards what the port holds, says truthfully what did not go,
// and closes the port without letting it wait out its closing wait a second time.
int report_stall(const char* device_path, const Opened& input, Opened& device, const Outcome& outcome,
                 const LineWatch& line) {
  StallFacts facts;
  facts.written = outcome.frame_bytes_written;
  facts.never_taken = outcome.frame_bytes_not_taken;
  if (outcome.input_left) {
    // A file can be read to its end to count the rest; a pipe or a terminal cannot.
    const std::optional<std::uint64_t> rest = input.identity.is_regular ? frame_bytes_of_rest(input.descriptor)
                                                                         : std::nullopt;
    facts.never_taken += rest.value_or(0);
    facts.rest_unknown = !rest;
  }
  facts.queued_before = line.queued().value_or(0);
  // Only what the port says it holds: a pseudo-terminal says 0 for the bytes that wait for
  // its other end, and discarding would drop bytes the message counts as delivered.
  if (facts.queued_before > 0) discard_queued_output(device.descriptor);
  facts.queued_after = bytes_queued(device.descriptor).value_or(0);
  facts.counts_exactly = counts_queue_exactly(device.descriptor);
  facts.stalled_milliseconds = line.still_for_milliseconds();
  report_failure(device_path, stall_reason(facts));
  // The run has failed already; the close can add nothing to what was said.
  if (bytes_left_with_port(facts) > 0) (void)close_without_waiting(device.descriptor);
  return exit_failed;
}

// A progress report when a person is watching on a terminal of their own, else nothing.
std::optional<ProgressReport> progress_report_for(const FileIdentity& input, const Descriptor& device) {
  if (!standard_error_is_another_terminal(device)) return std::nullopt;
  std::optional<std::uint64_t> total;
  if (input.is_regular) total = input.size;
  return ProgressReport{ProgressLine(total, monotonic_milliseconds()), PieceSizer()};
}

bool same_file(const FileIdentity& first, const FileIdentity& second) {
  return first.is_regular && second.is_regular && first.device == second.device &&
         first.inode == second.inode;
}

// Two lodrins on one device would interleave their frames, so the second waits for the
// first, and says whom it waits for, again if that changes.
SenderLock take_sender_lock(const char* device_path, const Descriptor& device) {
  SenderLock lock = try_sender_lock(device);
  std::optional<std::int64_t> announced;
  for (bool first = true; lock.is_held_by_another; first = false) {
    if (first || lock.holder != announced) {
      const std::string holder = lock.holder ? " (pid " + std::to_string(*lock.holder) + ")" : "";
      write_to_standard_error("lodrin: " + shown(device_path) + ": in use by another lodrin" + holder +
                              "; waiting for it to finish\n");
      announced = lock.holder;
    }
    lock = wait_for_sender_lock(device, lock);
  }
  return lock;
}

// The checks between opening the device and sending: not the input itself, and a warning
// about line settings that would change bytes. Returns an exit status when the run must stop.
std::optional<int> check_device(const char* device_path, const Opened& input, const Opened& device) {
  if (same_file(input.identity, device.identity)) return report_failure(device_path, "input file is output file");
  if (const std::optional<LineSettings> settings = read_line_settings(device.descriptor))
    write_to_standard_error(line_warning(shown(device_path), *settings, is_own_terminal(device.descriptor)));
  return std::nullopt;
}

// Sends the frame and, on a serial port, waits for it to leave.
Outcome transfer(const Opened& input, const Opened& device, LineWatch* line) {
  std::optional<ProgressReport> progress = progress_report_for(input.identity, device.descriptor);
  const Sink sink{device.descriptor, line, progress ? &*progress : nullptr};
  const bool empty_device_first = device.identity.is_regular && !device.is_callers_stream;
  Outcome outcome = stream_frame(input.descriptor, sink, empty_device_first);
  if (line && outcome.failed_side == Outcome::none) outcome = wait_for_line(device.descriptor, outcome, *line, sink.progress);
  if (progress) finish_progress(*progress, outcome.bytes_sent);
  return outcome;
}

// Sends the frame to the open device and reports how that went.
int send_to(const char* input_path, Opened& input, const char* device_path, Opened& device) {
  // A serial port holds written bytes in a queue of its own until the line takes them.
  std::optional<LineWatch> line;
  if (bytes_queued(device.descriptor)) {
    line.emplace(device.descriptor);
    // An interrupted send should stop at once, not wait to send what the port holds.
    discard_on_interrupt(device.descriptor);
  }
  const DeviceKind device_kind = kind_of_open_device(device.identity);
  const Outcome outcome = transfer(input, device, line ? &*line : nullptr);
  if (outcome.failed_side == Outcome::input) return report_failure(input_path, error_text(outcome.error));
  if (outcome.stalled) return report_stall(device_path, input, device, outcome, *line);
  if (outcome.failed_side == Outcome::device) {
    // Else the close would wait, up to the closing wait, to send into a line that is gone.
    if (line) discard_queued_output(device.descriptor);
    return report_device_failure(device_path, outcome.error, device_kind);
  }

  int status = exit_sent;
  if (const Error error = input.descriptor.close()) status = report_failure(input_path, error_text(error));
  // Errors from writes the system buffered can surface only here.
  if (const Error error = device.descriptor.close())
    status = report_device_failure(device_path, error, device_kind);
  return status;
}

int send_file(const char* input_path, const char* device_path) {
  // The input first: a missing file must not cost the device, or a file named as the
  // device, its contents.
  Opened input = open_input(input_path);
  if (input.error) return report_failure(input_path, error_text(input.error));
  // Declared before the device, so that on every way out the device is closed, and what it
  // still sends has gone, before another lodrin may start.
  SenderLock sender_lock;
  Opened device = open_device(device_path);
  if (device.error) return report_device_failure(device_path, device.error, kind_of_unopened_device(device_path, device));
  if (const std::optional<int> status = check_device(device_path, input, device)) return *status;
  sender_lock = take_sender_lock(device_path, device.descriptor);
  const int status = send_to(input_path, input, device_path, device);
  // Nothing of the frame depends on how the lock's own close goes.
  (void)sender_lock.lock.close();
  return status;
}

// Arguments after the second are ignored, but `lodrin *.bin /dev/ttyUSB0` expands to
// `lodrin app.bin boot.bin /dev/ttyUSB0`, which would replace boot.bin with a frame and
// send the port nothing. An existing file with contents as the device, with more
// arguments after it, is such a slip, so it is refused before anything is opened.
// Returns true when the run must stop there; otherwise warns and lets it go on.
bool refuse_extra_arguments(const std::vector<std::string>& arguments) {
  if (is_regular_file_with_contents(arguments[2].c_str())) {
    report_failure(arguments[2].c_str(), "not replaced, because " + std::to_string(arguments.size() - 1) +
                                             " arguments were given where two are used (a pattern that matched "
                                             "several files?)");
    return true;
  }
  std::string ignored;
  for (std::size_t index = 3; index < arguments.size(); ++index) ignored += " " + shown(arguments[index]);
  write_to_standard_error("lodrin: warning: extra arguments ignored:" + ignored + "\n");
  return false;
}

}  // namespace
}  // namespace lodrin

int main(int argc, char* argv[]) {
  lodrin::prepare_process();
  const std::vector<std::string> arguments = lodrin::command_line(argc, argv);
  if (arguments.size() < 3) {
    lodrin::write_to_standard_error(lodrin::usage_message);
    return lodrin::exit_usage;
  }
  // Arguments after the second are ignored, but not in silence.
  if (arguments.size() > 3 && lodrin::refuse_extra_arguments(arguments)) return lodrin::exit_failed;
  return lodrin::send_file(arguments[1].c_str(), arguments[2].c_str());
}
