// Orders names as a person reads them (see reading_order.h).
#include "system/reading_order.h"

#include <algorithm>

namespace lodrin {
namespace {

bool is_digit(char character) { return character >= '0' && character <= '9'; }

// The end of the run of digits that starts at `at`.
std::size_t end_of_digits(const std::string& text, std::size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// -1, 0 or 1 as the numbers written text[from, to) compare, without converting them, so
// that no length of digits can overflow.
int compare_numbers(const std::string& first, std::size_t first_from, std::size_t first_to,
                    const std::string& second, std::size_t second_from, std::size_t second_to) {
  while (first_from + 1 < first_to && first[first_from] == '0') ++first_from;
  while (second_from + 1 < second_to && second[second_from] == '0') ++second_from;
  const std::size_t first_length = first_to - first_from;
  const std::size_t second_length = second_to - second_from;
  if (first_length != second_length) return first_length < second_length ? -1 : 1;
  const int order = first.compare(first_from, first_length, second, second_from, second_length);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

bool reads_before(const std::string& first, const std::string& second) {
  std::size_t at_first = 0;
  std::size_t at_second = 0;
  while (at_first < first.size() && at_second < second.size()) {
    if (is_digit(first[at_first]) && is_digit(second[at_second])) {
      const std::size_t first_end = end_of_digits(first, at_first);
      const std::size_t second_end = end_of_digits(second, at_second);
      const int order = compare_numbers(first, at_first, first_end, second, at_second, second_end);
      if (order != 0) return order < 0;
      at_first = first_end;
      at_second = second_end;
      continue;
    }
    if (first[at_first] != second[at_second])
      return static_cast<unsigned char>(first[at_first]) < static_cast<unsigned char>(second[at_second]);
    ++at_first;
    ++at_second;
  }
  if (first.size() - at_first != second.size() - at_second) return first.size() - at_first < second.size() - at_second;
  return first < second;
}

void sort_for_reading(std::vector<std::string>& names) { std::sort(names.begin(), names.end(), reads_before); }

}  // namespace lodrin
