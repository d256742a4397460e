// The system's text for an error, on Windows: FormatMessage's, as one clause, or the C
// library's for a condition Windows has no text for.
#include "system/error.h"

#include <cstring>
#include <string>

#include "system/windows/windows_internal.h"

namespace lodrin {

std::string error_text(Error error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error.native), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
      0, nullptr);
  std::string result = length > 0 ? narrow(text, static_cast<int>(length)) : std::string();
  ::LocalFree(text);
  // "The system cannot find the file specified.\r\n" reads as one clause in a message.
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                             result.back() == '.'))
    result.pop_back();
  if (result.empty()) result = std::strerror(error.condition);
  return result;
}

}  // namespace lodrin
