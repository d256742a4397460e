// lodrin-ports: lists the serial ports this machine has, one per line, in the order and
// with the filtering of lodrin's hint after a missing port, so that the shells complete
// lodrin's second argument from the same facts instead of rules of their own.
#include <cstdlib>
#include <string>

#include "messages.h"
#include "system/console.h"
#include "system/facts.h"

int main() {
  lodrin::name_the_program("lodrin-ports");
  lodrin::prepare_process();
  std::string list;
  for (const std::string& port : lodrin::serial_ports_present()) list += port + "\n";
  if (const lodrin::Error error = lodrin::write_to_standard_output(list)) {
    lodrin::write_to_standard_error(lodrin::error_line("standard output", lodrin::error_text(error)));
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
