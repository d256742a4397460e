// Names in the order a person reads them, for the lists lodrin shows: numbers inside a
// name by their value, so that COM2 comes before COM10 and ttyUSB2 before ttyUSB10.
#pragma once

#include <string>
#include <vector>

namespace lodrin {

// True when `first` comes before `second`: runs of digits compare by their value, the
// rest byte by byte; names that read the same (COM02, COM2) fall back to their bytes.
bool reads_before(const std::string& first, const std::string& second);

void sort_for_reading(std::vector<std::string>& names);

}  // namespace lodrin
