// lodrin-ports: lists the serial ports this machine has, one per line, in the order and
// with the filtering of lodrin's hint after a missing port, so that the shells complete
// lodrin's second argument from the same facts instead of rules of their own.
#include <string>

#include "system/console.h"
#include "system/facts.h"

int main() {
  lodrin::prepare_process();
  std::string list;
  for (const std::string& port : lodrin::serial_ports_present()) list += port + "\n";
  if (const lodrin::Error error = lodrin::write_to_standard_output(list)) {
    lodrin::write_to_standard_error("lodrin-ports: standard output: " + lodrin::error_text(error) + "\n");
    return 1;
  }
  return 0;
}
