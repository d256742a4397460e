// The Windows layer's COM ports: writes bounded by time-outs, the driver's queue, and the
// flush that waits for it.
#include "system/port.h"

#include "system/windows/windows_internal.h"

namespace lodrin {

// COM ports have no output processing for a warning to name.
std::optional<LineSettings> read_line_settings(const Descriptor&) { return std::nullopt; }

bool is_own_terminal(const Descriptor&) { return false; }

// A COM port takes time-outs, whether or not its driver lets its queue be read.
bool writes_wait_for_line(const Descriptor& device) {
  COMMTIMEOUTS timeouts{};
  return ::GetFileType(native(device)) == FILE_TYPE_CHAR && ::GetCommTimeouts(native(device), &timeouts) != 0;
}

WriteResult write_for_at_most(const Descriptor& device, const unsigned char* data, std::size_t length,
                              unsigned milliseconds) {
  // A COM port's write returns once the time is up, with what went by then.
  COMMTIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutConstant = milliseconds;
  if (!::SetCommTimeouts(native(device), &timeouts)) return {0, last_error(true)};
  const DWORD piece = length < (1u << 30) ? static_cast<DWORD>(length) : (1u << 30);
  DWORD count = 0;
  if (!::WriteFile(native(device), data, piece, &count, nullptr)) return {count, last_error(true)};
  return {count, no_error};
}

std::optional<std::size_t> bytes_queued(const Descriptor& device) {
  DWORD errors = 0;
  COMSTAT status{};
  if (::GetFileType(native(device)) != FILE_TYPE_CHAR || !::ClearCommError(native(device), &errors, &status))
    return std::nullopt;
  return status.cbOutQue;
}

bool counts_queue_exactly(const Descriptor&) { return true; }

std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor&) { return 30000; }

// The flush has no time limit, so it is made only once the queue is known to be empty;
// a write with time-outs has returned once the driver took the bytes.
Error wait_until_sent(const Descriptor& device) {
  const std::optional<std::size_t> queued = bytes_queued(device);
  if (queued && *queued == 0 && !::FlushFileBuffers(native(device))) return last_error(true);
  return no_error;
}

void discard_queued_output(const Descriptor& device) { ::PurgeComm(native(device), PURGE_TXABORT | PURGE_TXCLEAR); }

// A COM port's close does not wait for its line; what it holds was discarded already, where
// it said it held anything (a pseudo-terminal behind Wine says nothing, and a discard there
// would drop bytes the message counts as delivered).
Error close_without_waiting(Descriptor& device) { return device.close(); }

}  // namespace lodrin
