// The Windows layer's handles: their close, and reads and writes on files, pipes and ports.
#include "system/descriptor.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "system/windows/windows_internal.h"

namespace lodrin {

void Descriptor::close_quietly(NativeHandle handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

Error Descriptor::close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (handle == reinterpret_cast<HANDLE>(NativeHandle{-1})) return no_error;
  if (!::CloseHandle(handle)) return last_error();
  return no_error;
}

ReadResult read_some(const Descriptor& file, unsigned char* buffer, std::size_t capacity) {
  DWORD count = 0;
  const DWORD wanted = capacity > 0x40000000u ? 0x40000000u : static_cast<DWORD>(capacity);
  if (::ReadFile(native(file), buffer, wanted, &count, nullptr)) return {count, no_error};
  // The writer of a pipe has closed it: that is its end of file.
  if (::GetLastError() == ERROR_BROKEN_PIPE) return {0, no_error};
  return {0, last_error()};
}

Error write_all(const Descriptor& file, const unsigned char* data, std::size_t length, std::size_t* written) {
  return write_all_to(native(file), data, length, written);
}


}  // namespace lodrin
