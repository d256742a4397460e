// The Windows layer's board signals and answers: DTR, RTS and BREAK through the COM port's
// escape functions, reads bounded by its time-outs, and the speed from its state.
#include "system/board.h"

#include "system/clock.h"
#include "system/windows/windows_internal.h"

namespace lodrin {

// Windows moves one line a call: microseconds apart, which no reset circuit tells from
// together.
Error pulse_reset_lines(const Descriptor& port, ResetLines lines, unsigned milliseconds) {
  if ((lines.dtr && !::EscapeCommFunction(native(port), CLRDTR)) ||
      (lines.rts && !::EscapeCommFunction(native(port), CLRRTS)))
    return last_error(true);
  sleep_milliseconds(milliseconds);
  if ((lines.dtr && !::EscapeCommFunction(native(port), SETDTR)) ||
      (lines.rts && !::EscapeCommFunction(native(port), SETRTS)))
    return last_error(true);
  return no_error;
}

Error send_break(const Descriptor& port, unsigned milliseconds) {
  if (!::SetCommBreak(native(port))) return last_error(true);
  sleep_milliseconds(milliseconds);
  if (!::ClearCommBreak(native(port))) return last_error(true);
  return no_error;
}

Error discard_received(const Descriptor& port) {
  if (!::PurgeComm(native(port), PURGE_RXCLEAR)) return last_error(true);
  return no_error;
}

// These time-outs make a read return at once with what has come, or wait up to the
// constant for the first byte.
ReadResult read_for_at_most(const Descriptor& port, unsigned char* buffer, std::size_t capacity,
                            unsigned milliseconds) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = milliseconds;
  if (!::SetCommTimeouts(native(port), &timeouts)) return {0, last_error(true)};
  const DWORD piece = capacity < (1u << 30) ? static_cast<DWORD>(capacity) : (1u << 30);
  DWORD count = 0;
  if (!::ReadFile(native(port), buffer, piece, &count, nullptr)) return {0, last_error(true)};
  return {count, no_error};
}

Error set_raw_line(const Descriptor& port, unsigned bits_per_second) {
  DCB state{};
  state.DCBlength = sizeof state;
  if (!::GetCommState(native(port), &state)) return last_error(true);
  const DWORD speed_before = state.BaudRate;
  state.BaudRate = bits_per_second;
  state.ByteSize = 8;
  state.Parity = NOPARITY;
  state.StopBits = ONESTOPBIT;
  state.fBinary = TRUE;
  state.fParity = FALSE;
  state.fOutxCtsFlow = FALSE;
  state.fOutxDsrFlow = FALSE;
  state.fDsrSensitivity = FALSE;
  state.fOutX = FALSE;
  state.fInX = FALSE;
  state.fNull = FALSE;
  state.fErrorChar = FALSE;
  state.fAbortOnError = FALSE;
  state.fDtrControl = DTR_CONTROL_ENABLE;
  state.fRtsControl = RTS_CONTROL_ENABLE;
  if (::SetCommState(native(port), &state)) return no_error;
  // A driver that cannot make the speed refuses the whole state: the rest is set at the
  // speed it had, which line_speed then tells.
  state.BaudRate = speed_before;
  if (!::SetCommState(native(port), &state)) return last_error(true);
  return no_error;
}

std::optional<unsigned> line_speed(const Descriptor& port) {
  DCB state{};
  state.DCBlength = sizeof state;
  if (!::GetCommState(native(port), &state)) return std::nullopt;
  return static_cast<unsigned>(state.BaudRate);
}

}  // namespace lodrin
