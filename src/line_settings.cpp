// Turns a terminal's line settings into the one-line warning a person can act on.
#include "line_settings.h"

#include <utility>
#include <vector>

namespace lodrin {

std::string describe_alterations(const LineSettings& settings) {
  std::vector<std::string> problems;
  if (settings.output_processing) {
    // stty's own names, so that the words match what `stty -a` shows.
    const std::pair<bool, const char*> flags[] = {
        {settings.newline_to_crlf, "onlcr"},
        {settings.carriage_return_to_newline, "ocrnl"},
        {settings.newline_returns, "onlret"},
        {settings.lowercase_to_uppercase, "olcuc"},
        {settings.expands_tabs, "tab3"},
    };
    std::string names;
    for (const auto& [set, name] : flags) {
      if (!set) continue;
      names += names.empty() ? "" : " ";
      names += name;
    }
    if (!names.empty()) problems.push_back("output processing will change bytes (" + names + ")");
  }
  if (settings.character_bits < 8)
    problems.push_back("characters are " + std::to_string(settings.character_bits) + " bits, so the top bits are lost");
  std::string description;
  for (const std::string& problem : problems) description += (description.empty() ? "" : " and ") + problem;
  return description;
}

std::string line_warning(const std::string& device, const LineSettings& settings) {
  const std::string alterations = describe_alterations(settings);
  if (alterations.empty()) return "";
  const std::string fix = settings.character_bits < 8 ? " raw cs8" : " raw";
  return "lodrin: warning: " + device + ": " + alterations + "; fix with: stty -F " + device + fix + "\n";
}

}  // namespace lodrin
