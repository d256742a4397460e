// A serial port as lodrin writes to it: its settings, its output queue, writes bounded in
// time, the wait for the queue to leave, and a close that does not wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "system/descriptor.h"

namespace lodrin {

// What a terminal's settings do to the bytes written to it, in platform-neutral terms.
// Only settings that really change, drop or add bytes are here: onlret, for one, only
// moves the driver's idea of the column, and changes a byte only together with onocr.
struct LineSettings {
  bool output_processing = false;           // OPOST: the flags below take effect only with it
  bool newline_to_crlf = false;             // ONLCR
  bool carriage_return_to_newline = false;  // OCRNL
  bool no_carriage_return_at_column_0 = false;  // ONOCR: drops such a carriage return
  bool lowercase_to_uppercase = false;      // OLCUC
  bool expands_tabs = false;                // TABDLY set to expand tabs into spaces
  bool adds_fill_characters = false;        // OFILL with a delay, where the driver sends fill characters
  bool drops_end_of_transmission = false;   // ONOEOT (BSDs, macOS): drops each byte 04
  int character_bits = 8;                   // CSIZE
  bool echoes_input = false;                // ECHO with CREAD: what the device sends back goes out again
  // Exactly what macOS gives a port when its first program opens it (9600 baud, CS8,
  // CREAD, HUPCL, nothing else): settings made before, by a program that has closed it
  // since (stty), are gone.
  bool at_open_defaults = false;
};

// The settings of the terminal line behind `file`, or nothing when it is not a terminal.
std::optional<LineSettings> read_line_settings(const Descriptor& file);

// True when `device` is the terminal the person is typing in: the controlling terminal,
// or the terminal of standard input, output or error.
bool is_own_terminal(const Descriptor& device);

// True for a port whose writes wait for its line (a terminal, a COM port): a line that
// stops would hold such a write for ever, so each is bounded and the line watched.
bool writes_wait_for_line(const Descriptor& device);

struct WriteResult {
  std::size_t written = 0;
  Error error = no_error;
};

// One write to a device whose queue may be full: what the device takes within about
// `milliseconds`, perhaps nothing, so that the caller can watch the line in between.
WriteResult write_for_at_most(const Descriptor& device, const unsigned char* data, std::size_t length,
                              unsigned milliseconds);

// How many bytes a terminal device still holds that have not gone out on the line, or
// nothing where the system cannot say.
std::optional<std::size_t> bytes_queued(const Descriptor& device);

// False where the count bytes_queued gives is only an upper bound, as for a driver that
// counts whole buffers rather than the bytes in them.
bool counts_queue_exactly(const Descriptor& device);

// How long the port's own close would wait for a line that does not move, in
// milliseconds; nothing means as long as it takes. 30 s where the port cannot say.
std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor& device);

// Waits until a terminal device has sent what it holds, its hardware's buffer included.
// Where the system sets this wait no bound of its own, it gets the port's closing wait, and
// fails with ETIMEDOUT when that runs out.
Error wait_until_sent(const Descriptor& device);

// Throws away what a terminal device still holds, so that closing it does not wait to
// send into a line that is gone or stalled.
void discard_queued_output(const Descriptor& device);


// Closes a port after a failure, a stall or an interrupt, without letting the close wait
// out the port's closing wait for bytes it still counts: they are given up.
Error close_without_waiting(Descriptor& device);

}  // namespace lodrin
