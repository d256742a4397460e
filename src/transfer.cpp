// The transfer (see transfer.h): blocks read, encoded and written, the progress line kept
// moving, and the wait for a port's queue to empty.
#include "transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "frame.h"
#include "progress.h"

namespace lodrin {
namespace {

// Large enough that system calls cost little per byte, small enough that input and
// output buffers together stay in a core's cache.
constexpr std::size_t block_size = 128 * 1024;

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
// forever. So it is made in turns of half a second, and the line is looked at in between;
// `after_turn` hears how much of `data` has gone after each turn that did not finish it.
WriteOutcome write_watching_line(const Descriptor& device, const unsigned char* data, std::size_t length,
                                 std::size_t& written, LineWatch& line,
                                 const std::function<void(std::size_t)>& after_turn) {
  constexpr unsigned turn_milliseconds = 500;
  written = 0;
  while (written < length) {
    const WriteResult result = write_for_at_most(device, data + written, length - written, turn_milliseconds);
    written += result.written;
    if (result.error) return {result.error, false};
    if (line.has_stalled(result.written)) return {no_error, true};
    if (written < length) after_turn(written);
  }
  return {};
}

WriteOutcome write_to(const Sink& sink, const unsigned char* data, std::size_t length, std::size_t& written,
                      const std::function<void(std::size_t)>& after_turn) {
  if (sink.line) return write_watching_line(sink.device, data, length, written, *sink.line, after_turn);
  return {write_all(sink.device, data, length, &written), false};
}

// Tells the progress line how long the line has stood still, where it is watched.
void note_line_still(ProgressReport& progress, const LineWatch* line) {
  progress.line.set_line_still(line ? line->still_for_milliseconds() : 0);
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
    // While a write waits for a line that stands still, the progress line says so.
    const auto after_turn = [&](std::size_t written_so_far) {
      if (!progress) return;
      note_line_still(*progress, sink.line);
      show_progress(*progress, sent_before + data_bytes_in(done + written_so_far, length, data_size),
                    monotonic_milliseconds());
    };
    std::size_t written = 0;
    const WriteOutcome ended = write_to(sink, bytes + done, piece, written, after_turn);
    done += written;
    if (ended.error || ended.stalled) return {ended, data_bytes_in(done, length, data_size), done};
    if (progress) {
      const std::uint64_t now = monotonic_milliseconds();
      progress->pieces.record(piece, now - start);
      note_line_still(*progress, sink.line);
      show_progress(*progress, sent_before + data_bytes_in(done, length, data_size), now);
    }
  }
  return {{}, data_size, length};
}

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
      note_line_still(*progress, &line);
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
  // The hardware's own buffer, which the driver bounds, or the layer where it does not.
  if (const Error error = wait_until_sent(device)) {
    sent.failed_side = Outcome::device;
    sent.stalled = sent.drain_timed_out = error.condition == ETIMEDOUT;
    if (!sent.stalled) sent.error = error;
  }
  return sent;
}


// A progress report when a person is watching on a terminal of their own, else nothing.
std::optional<ProgressReport> progress_report_for(const FileIdentity& input, const Descriptor& device) {
  if (!standard_error_is_another_terminal(device)) return std::nullopt;
  std::optional<std::uint64_t> total;
  if (input.is_regular) total = input.size;
  return ProgressReport{ProgressLine(total, monotonic_milliseconds()), PieceSizer()};
}

}  // namespace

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

}  // namespace lodrin
