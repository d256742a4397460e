// What lodrin-flash needs of a port besides writing to it: the signals that send a board
// back to its bootloader, what the board answers, and the line's speed.
#pragma once

#include <cstddef>
#include <optional>

#include "system/descriptor.h"

namespace lodrin {

// The modem lines a reset pulse moves: both by default, so that a board wired to either
// (an Uno's DTR, the RTS of many kits) resets once; one alone for a circuit that needs the
// other line held (the cross-coupled two-transistor auto-reset).
struct ResetLines {
  bool dtr = true;
  bool rts = true;
};

// Drops the `lines` together for `milliseconds`, then raises them again; the other line
// stays as it was. A port that refuses the lines refuses them all (POSIX moves them in one
// call).
Error pulse_reset_lines(const Descriptor& port, ResetLines lines, unsigned milliseconds);

// Holds the line in BREAK for `milliseconds`: the micro:bit's interface chip resets its
// target when it sees one.
Error send_break(const Descriptor& port, unsigned milliseconds);

// Throws away what the port has received and nobody has read.
Error discard_received(const Descriptor& port);

// What arrives within about `milliseconds`: perhaps nothing (size 0 with no error). It never
// waits longer, even where another reader of the port takes what arrived first.
ReadResult read_for_at_most(const Descriptor& port, unsigned char* buffer, std::size_t capacity,
                            unsigned milliseconds);

// Sets the line as a bootloader speaks: raw (no byte changed, added or dropped, no echo),
// eight data bits, no parity, one stop bit, no flow control, at `bits_per_second`, any
// speed the system and its driver offer. The driver may make another speed than asked:
// line_speed says which it took.
Error set_raw_line(const Descriptor& port, unsigned bits_per_second);

// The line's speed in bits a second, or nothing where the port cannot say.
std::optional<unsigned> line_speed(const Descriptor& port);

}  // namespace lodrin
