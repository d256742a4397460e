// The Windows form of the system-call layer: a native console program, with COM ports
// reached through \\.\COMn, file names in UTF-16, and messages in UTF-8 or, on a console,
// through its wide-character output.
#include "system_io.h"

#include "reading_order.h"

#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <utility>

namespace lodrin {
namespace {

HANDLE native(const Descriptor& file) { return reinterpret_cast<HANDLE>(file.handle()); }

NativeHandle stored(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<NativeHandle>(handle);
}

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

Error windows_error(DWORD code, bool is_port = false) {
  return Error{condition_of(code, is_port), static_cast<long>(code)};
}

Error last_error(bool is_port = false) { return windows_error(::GetLastError(), is_port); }

std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], length);
  return result;
}

std::string narrow(const wchar_t* text, int length = -1) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, &result[0], size, nullptr, nullptr);
  if (length < 0 && !result.empty()) result.pop_back();  // the terminating NUL
  return result;
}

bool starts_with_ignoring_case(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (std::size_t index = 0; index < length; ++index) {
    if (std::towlower(static_cast<wint_t>(text[index])) != std::towlower(static_cast<wint_t>(prefix[index]))) return false;
  }
  return true;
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

bool is_directory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Error identify(HANDLE handle, FileIdentity& identity, bool is_port) {
  const DWORD type = ::GetFileType(handle);
  identity.is_character_device = type == FILE_TYPE_CHAR;
  identity.is_serial_hardware = is_port;
  if (type != FILE_TYPE_DISK) return no_error;
  BY_HANDLE_FILE_INFORMATION information{};
  // The C runtime's fstat gives every file device 0 and inode 0; this names the file.
  if (!::GetFileInformationByHandle(handle, &information)) return last_error();
  if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return windows_error(ERROR_DIRECTORY);
  identity.device = information.dwVolumeSerialNumber;
  identity.inode = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  identity.is_regular = true;
  identity.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  return no_error;
}

Opened opened_from(HANDLE handle, bool is_port) {
  Opened result;
  if (handle == INVALID_HANDLE_VALUE) {
    result.error = last_error(is_port);
    result.is_missing_port = is_port && result.error.condition == ENOENT;
    return result;
  }
  result.descriptor = Descriptor(stored(handle));
  result.error = identify(handle, result.identity, is_port);
  return result;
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

// What a console interrupt writes before the default handler ends the process.
char interrupt_text[64];
volatile LONG interrupt_text_length = 0;

// A COM port whose queue an interrupt throws away, or none.
HANDLE volatile interrupt_discards = INVALID_HANDLE_VALUE;

BOOL WINAPI on_console_interrupt(DWORD) {
  const LONG length = interrupt_text_length;
  if (length > 0) {
    DWORD count = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), interrupt_text, static_cast<DWORD>(length), &count, nullptr);
  }
  if (interrupt_discards != INVALID_HANDLE_VALUE) ::PurgeComm(interrupt_discards, PURGE_TXABORT | PURGE_TXCLEAR);
  return FALSE;  // on to the default handler, which ends the process
}

// Whether the console on standard error understands "erase to the end of the line".
bool console_takes_escapes = false;

}  // namespace

Descriptor::~Descriptor() {
  if (is_open()) ::CloseHandle(native(*this));
}

Descriptor::Descriptor(Descriptor&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::CloseHandle(native(*this));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Error Descriptor::close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (handle == reinterpret_cast<HANDLE>(NativeHandle{-1})) return no_error;
  if (!::CloseHandle(handle)) return last_error();
  return no_error;
}

std::vector<std::string> command_line(int, char*[]) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** const wide_arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int index = 0; wide_arguments != nullptr && index < count; ++index)
    arguments.push_back(narrow(wide_arguments[index]));
  ::LocalFree(wide_arguments);
  return arguments;
}

Opened open_input(const char* path) {
  const std::wstring name = open_name(path);
  if (is_directory(name)) return Opened{{}, {}, windows_error(ERROR_DIRECTORY)};
  const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return opened_from(handle, is_port_path(path));
}

Opened open_device(const char* path) {
  const bool is_port = is_port_path(path);
  const std::wstring name = open_name(path);
  if (!is_port && is_directory(name)) return Opened{{}, {}, windows_error(ERROR_DIRECTORY)};
  // A port is never created as a file; a file is created where none is, and emptied only
  // later, once the input has answered. A port is opened for reading too, as serial
  // programs open them: some drivers (Wine's among them) refuse a write-only handle the
  // calls that read and discard its queue.
  const DWORD disposition = is_port ? OPEN_EXISTING : OPEN_ALWAYS;
  const DWORD access = is_port ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
  const HANDLE handle = ::CreateFileW(name.c_str(), access, is_port ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return opened_from(handle, is_port);
}

Error truncate_to_empty(const Descriptor& file) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(native(file), start, nullptr, FILE_BEGIN) || !::SetEndOfFile(native(file)))
    return last_error();
  return no_error;
}

// A COM port admits one program at a time, so two senders cannot share one; files are
// not locked here.
SenderLock try_sender_lock(const Descriptor&) { return SenderLock{}; }
SenderLock wait_for_sender_lock(const Descriptor&, const SenderLock&) { return SenderLock{}; }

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

void prepare_process() {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (is_console(error) && ::GetConsoleMode(error, &mode))
    console_takes_escapes = ::SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void write_to_standard_error(const std::string& message) {
  if (message.empty()) return;
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (!is_console(error)) {
    (void)write_all_to(error, reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr);
    return;
  }
  std::string text = message;
  // An older console shows the escape itself: blank the rest of the line with spaces.
  const std::string erase = "\033[K";
  for (std::size_t at; !console_takes_escapes && (at = text.find(erase)) != std::string::npos;)
    text.replace(at, erase.size(), std::string(8, ' '));
  const std::wstring wide_text = wide(text);
  DWORD count = 0;
  ::WriteConsoleW(error, wide_text.data(), static_cast<DWORD>(wide_text.size()), &count, nullptr);
}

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

// COM ports have no output processing for a warning to name.
std::optional<LineSettings> read_line_settings(const Descriptor&) { return std::nullopt; }

bool standard_error_is_another_terminal(const Descriptor&) { return is_console(::GetStdHandle(STD_ERROR_HANDLE)); }

std::optional<NodeAccess> node_access(const char*) { return std::nullopt; }

SerialPortKind serial_port_kind(const char* path) { return {is_port_path(path), false, false}; }

// Windows does not say which program holds a COM port.
BusyPort busy_port_facts(const char*) { return BusyPort{}; }

std::vector<std::string> serial_ports_present() {
  std::vector<std::string> ports;
  std::vector<wchar_t> names(65536);
  const DWORD length = ::QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
  for (DWORD at = 0; at < length && names[at] != L'\0';) {
    const std::string name = narrow(&names[at]);
    if (is_com_name(name)) ports.push_back(name);
    at += static_cast<DWORD>(std::wcslen(&names[at])) + 1;
  }
  // The system lists them in no useful order (COM12 before COM1).
  sort_for_reading(ports);
  return ports;
}

bool is_own_terminal(const Descriptor&) { return false; }

unsigned standard_error_width() {
  CONSOLE_SCREEN_BUFFER_INFO information{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &information)) return 0;
  return static_cast<unsigned>(information.srWindow.Right - information.srWindow.Left + 1);
}

bool is_in_foreground_of_standard_error() { return true; }

void discard_on_interrupt(const Descriptor& device) {
  interrupt_discards = native(device);
  static const bool installed = ::SetConsoleCtrlHandler(on_console_interrupt, TRUE) != 0;
  (void)installed;
}

void write_on_interrupt(const std::string& text) {
  const std::size_t length = text.size() < sizeof interrupt_text ? text.size() : sizeof interrupt_text;
  interrupt_text_length = 0;
  std::memcpy(interrupt_text, text.data(), length);
  interrupt_text_length = static_cast<LONG>(length);
  static const bool installed = ::SetConsoleCtrlHandler(on_console_interrupt, TRUE) != 0;
  (void)installed;
}

bool is_regular_file_with_contents(const char* path) {
  if (is_port_path(path)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return false;
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0);
}

bool is_character_device(const char* path) { return is_port_path(path); }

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

// A COM port's close does not wait for its line; what it holds was discarded already, where
// it said it held anything (a pseudo-terminal behind Wine says nothing, and a discard there
// would drop bytes the message counts as delivered).
Error close_without_waiting(Descriptor& device) { return device.close(); }

// A COM port takes time-outs, whether or not its driver lets its queue be read.
bool writes_wait_for_line(const Descriptor& device) {
  COMMTIMEOUTS timeouts{};
  return ::GetFileType(native(device)) == FILE_TYPE_CHAR && ::GetCommTimeouts(native(device), &timeouts) != 0;
}

bool counts_queue_exactly(const Descriptor&) { return true; }

std::optional<std::size_t> bytes_queued(const Descriptor& device) {
  DWORD errors = 0;
  COMSTAT status{};
  if (::GetFileType(native(device)) != FILE_TYPE_CHAR || !::ClearCommError(native(device), &errors, &status))
    return std::nullopt;
  return status.cbOutQue;
}

std::optional<std::uint64_t> closing_wait_milliseconds(const Descriptor&) { return 30000; }

// The flush has no time limit, so it is made only once the queue is known to be empty;
// a write with time-outs has returned once the driver took the bytes.
Error wait_until_sent(const Descriptor& device) {
  const std::optional<std::size_t> queued = bytes_queued(device);
  if (queued && *queued == 0 && !::FlushFileBuffers(native(device))) return last_error(true);
  return no_error;
}

bool queue_count_leaves_out_driver(const Descriptor&) { return false; }

void discard_queued_output(const Descriptor& device) { ::PurgeComm(native(device), PURGE_TXABORT | PURGE_TXCLEAR); }

void sleep_milliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

std::uint64_t monotonic_milliseconds() { return ::GetTickCount64(); }

}  // namespace lodrin
