// What the Windows files of the system layer share among themselves, and nothing above
// the layer uses: handles, errors as errno conditions, UTF-16 names, and COM port names.
#pragma once

#include <cstddef>
#include <string>

#include <windows.h>

#include "system/descriptor.h"

namespace lodrin {

HANDLE native(const Descriptor& file);
NativeHandle stored(HANDLE handle);

// The error for a Windows error code, with the errno condition that decisions above the
// layer go by. On a port, "access denied" means another program holds it.
Error windows_error(DWORD code, bool is_port = false);
Error last_error(bool is_port = false);

// UTF-8 and UTF-16, for names and messages.
std::wstring wide(const std::string& text);
std::string narrow(const wchar_t* text, int length = -1);

// "COM3", "com12": a COM port by its bare name.
bool is_com_name(const std::string& path);
// A COM port by name, or any device path (\\.\...): never a file to create.
bool is_port_path(const std::string& path);
// The name to open `path` by: COM10 and above exist only in the device namespace.
std::wstring open_name(const std::string& path);

// True for a console: _isatty is true for NUL too, but only a console has a console mode.
bool is_console(HANDLE handle);

Error write_all_to(HANDLE handle, const unsigned char* data, std::size_t length, std::size_t* written);

}  // namespace lodrin
