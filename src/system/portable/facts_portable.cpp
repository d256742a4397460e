// Facts about a busy port where the system has no /proc to look in: the hint says what it
// can without them.
#include "system/facts.h"

namespace lodrin {

BusyPort busy_port_facts(const char*) { return BusyPort{}; }

}  // namespace lodrin
