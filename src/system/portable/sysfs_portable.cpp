// Where the system keeps no /sys: nothing is known of a device beyond its name, and every
// queue count is taken as exact.
#include <optional>

#include "system/posix/posix_internal.h"

namespace lodrin {

std::optional<PortKind> port_kind_in_sysfs(dev_t) { return std::nullopt; }

bool counts_whole_buffers(dev_t) { return false; }

bool is_terminal_node(dev_t) { return false; }

}  // namespace lodrin
