// The warnings about a port before anything is sent: line settings that would change the
// frame on its way out, and macOS names and settings that would hold it back. lodrin never
// changes the settings; it only warns, and says how to fix them.
#pragma once

#include <optional>
#include <string>

#include "system/platform.h"
#include "system/port.h"

namespace lodrin {

// What the settings will do to the data, e.g. "output processing will change bytes
// (onlcr)", or an empty string when they send every byte as it is.
std::string describe_alterations(const LineSettings& settings);

// The warning for `device`, one line ending in a newline, or empty when there is nothing
// to warn about. `device` is the path as given. On the person's own terminal, the stty fix
// would leave their shell raw, so another way is suggested. The fix is written for
// `platform`'s stty.
std::string line_warning(const std::string& device, const LineSettings& settings, bool is_own_terminal,
                         Platform platform);

// The warning when a port set to `wanted` bits a second runs at another speed (`taken`: the
// driver could not make it), or cannot say which; empty when it took it.
std::string speed_warning(const std::string& device, unsigned wanted, std::optional<unsigned> taken);

// The warning for a macOS dial-in name (tty.X) whose callout twin `callout` exists: it
// opens at once but sends only once carrier detect is up, which most adapters never raise,
// so the line would look stalled. Empty on other systems.
std::string dial_in_warning(const std::string& device, const std::string& callout, Platform platform);

}  // namespace lodrin
