// What the Windows files of the system layer share (see windows_internal.h).
#include "system/windows/windows_internal.h"

#include <cerrno>
#include <cstring>
#include <cwctype>

namespace lodrin {
namespace {

// The errno condition that decisions above the layer go by, for a Windows error code.
int condition_of(DWORD code, bool is_port) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    // Windows opens a COM port for one program at a time, and refuses the next one so.
    case ERROR_ACCESS_DENIED:
      return is_port ? EBUSY : EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_DIRECTORY:
      return EISDIR;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
      return ENODEV;
    default:
      return EIO;  // any other failure still counts as one
  }
}

bool starts_with_ignoring_case(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (std::size_t index = 0; index < length; ++index) {
    if (std::towlower(static_cast<wint_t>(text[index])) != std::towlower(static_cast<wint_t>(prefix[index]))) return false;
  }
  return true;
}

}  // namespace

HANDLE native(const Descriptor& file) { return reinterpret_cast<HANDLE>(file.handle()); }

NativeHandle stored(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<NativeHandle>(handle);
}

Error windows_error(DWORD code, bool is_port) { return Error{condition_of(code, is_port), static_cast<long>(code)}; }

Error last_error(bool is_port) { return windows_error(::GetLastError(), is_port); }

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], length);
  return result;
}

std::string narrow(const wchar_t* text, int length) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, &result[0], size, nullptr, nullptr);
  if (length < 0 && !result.empty()) result.pop_back();  // the terminating NUL
  return result;
}


// "COM3", "com12": a COM port by its bare name.
bool is_com_name(const std::string& path) {
  return starts_with_ignoring_case(path, "COM") && path.size() > 3 &&
         path.find_first_not_of("0123456789", 3) == std::string::npos;
}

// A COM port by name, or any device path (\\.\...): never a file to create.
bool is_port_path(const std::string& path) {
  return is_com_name(path) || path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0;
}

// COM10 and above exist only in the device namespace, so a bare name would be a file
// in the current folder; every COM port is opened there.
std::wstring open_name(const std::string& path) {
  if (is_com_name(path)) return L"\\\\.\\" + wide(path);
  return wide(path);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  // _isatty is true for NUL too; only a console has a console mode.
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetFileType(handle) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(handle, &mode) != 0;
}

Error write_all_to(HANDLE handle, const unsigned char* data, std::size_t length, std::size_t* written) {
  if (written != nullptr) *written = 0;
  while (length > 0) {
    const DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD count = 0;
    if (!::WriteFile(handle, data, piece, &count, nullptr)) return last_error();
    if (count == 0) return windows_error(ERROR_WRITE_FAULT);
    data += count;
    length -= count;
    if (written != nullptr) *written += count;
  }
  return no_error;
}

}  // namespace lodrin
