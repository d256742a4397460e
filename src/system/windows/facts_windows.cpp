// The Windows layer's facts behind the hints: COM ports by name, and the ports the system
// lists.
#include "system/facts.h"

#include <cwchar>

#include "system/reading_order.h"
#include "system/windows/windows_internal.h"

namespace lodrin {

bool is_character_device(const char* path) { return is_port_path(path); }

std::optional<NodeAccess> node_access(const char*) { return std::nullopt; }

PortKind port_kind_at(const char* path) { return is_port_path(path) ? PortKind::serial_port : PortKind::not_serial; }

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

}  // namespace lodrin
