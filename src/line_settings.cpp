// Turns what is known of a port before sending into one-line warnings a person can act on.
#include "line_settings.h"

#include "messages.h"

#include <utility>
#include <vector>

namespace lodrin {

// Gathers one phrase per kind of trouble, then joins them with " and ". line_warning takes an
// empty result to mean that the bytes pass unchanged, so a new check must add a phrase to be
// noticed.
std::string describe_alterations(const LineSettings& settings) {
  std::vector<std::string> problems;
  // The mappings act only while output processing is on, so they are not read without it. If it is
  // on but maps nothing, `names` stays empty and no problem is recorded.
  if (settings.output_processing) {
    // stty's own names, so that the words match what `stty -a` shows.
    const std::pair<bool, const char*> flags[] = {
        {settings.newline_to_crlf, "onlcr"},
        {settings.carriage_return_to_newline, "ocrnl"},
        {settings.no_carriage_return_at_column_0, "onocr"},
        {settings.lowercase_to_uppercase, "olcuc"},
        {settings.expands_tabs, "tab3"},
        {settings.adds_fill_characters, "ofill"},
        {settings.drops_end_of_transmission, "onoeot"},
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
  if (settings.echoes_input) problems.push_back("echo is on, so what the device sends back is mixed into the frame");
  std::string description;
  for (const std::string& problem : problems) description += (description.empty() ? "" : " and ") + problem;
  return description;
}

namespace {

// On macOS a port's settings last only while some program holds it open: the first open
// resets them. So stty alone cannot set a port for lodrin; a descriptor held by the shell can.
std::string open_defaults_warning(const std::string& device) {
  // The same shown form goes into the sentence and into the three places where the commands name
  // the port.
  const std::string shown_device = shown(device);
  return warning_line(shown_device +
         ": the line has the settings macOS gives a port that no program holds open (9600 baud); settings made "
         "with stty last only while some program holds the port open, so hold it open while you set it and send: "
         "exec 3<>" + shown_device + "; stty -f " + shown_device + " 115200 raw -echo -hupcl; lodrin <file> " +
         shown_device + "; exec 3<&-");
}

}  // namespace

// Alterations come first: the macOS defaults warning is considered only when nothing would change
// the bytes, so at most one line results.
std::string line_warning(const std::string& device, const LineSettings& settings, bool is_own_terminal,
                         Platform platform) {
  const std::string alterations = describe_alterations(settings);
  if (alterations.empty()) {
    const bool reset_by_open = platform == Platform::MacOS && settings.at_open_defaults && !is_own_terminal;
    return reset_by_open ? open_defaults_warning(device) : "";
  }
  const std::string start = shown(device) + ": " + alterations + "; ";
  // Has to return before the stty advice is built, since raw mode would upset the shell on this
  // terminal.
  if (is_own_terminal) return warning_line(start + "this is your own terminal: send the frame to a file or a port instead");
  std::string fix = " raw -echo";
  // Added only when needed: 7-bit characters give "raw -echo cs8", 8-bit ones just "raw -echo".
  if (settings.character_bits < 8) fix += " cs8";
  return warning_line(start + "fix with: stty " + stty_device_option(platform) + " " + shown(device) + fix);
}

// Does not check that `callout` exists; the caller must pass a name that does, because the warning
// sends the person there.
std::string dial_in_warning(const std::string& device, const std::string& callout, Platform platform) {
  if (platform != Platform::MacOS) return "";
  return warning_line(shown(device) + ": this name waits for carrier detect before it sends (unless the line is set "
                      "clocal), which most adapters never raise; send to " + shown(callout) + " instead");
}

// An absent `taken` means the speed is unknown, which is reported, not treated as a match. With
// 250000 wanted, 250000 taken gives nothing and 9600 gives a warning with both numbers.
std::string speed_warning(const std::string& device, unsigned wanted, std::optional<unsigned> taken) {
  const std::string asked = std::to_string(wanted) + " bit/s";
  if (!taken)
    return warning_line(shown(device) + ": the port cannot say its speed; " + asked + " was asked of it");
  if (*taken == wanted) return "";
  return warning_line(shown(device) + ": the port runs at " + std::to_string(*taken) + " bit/s, not the " + asked +
                      " asked of it: it would not take that speed");
}

}  // namespace lodrin
