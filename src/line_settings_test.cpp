// Unit tests for the line-settings warning: which settings alter bytes, and the exact line.
#include "line_settings.h"

#include <gtest/gtest.h>

namespace {

using lodrin::LineSettings;

LineSettings raw() { return {}; }

LineSettings cooked() {
  LineSettings settings;
  settings.output_processing = true;
  settings.newline_to_crlf = true;
  return settings;
}

TEST(LineWarning, NamesWhatWillChangeAndTheFix) {
  struct Case {
    const char* name;
    LineSettings settings;
    const char* warning;
  };
  LineSettings flags_without_processing = cooked();
  flags_without_processing.output_processing = false;
  LineSettings every_mapping = cooked();
  every_mapping.carriage_return_to_newline = true;
  every_mapping.newline_returns = true;
  every_mapping.lowercase_to_uppercase = true;
  every_mapping.expands_tabs = true;
  LineSettings seven_bits = raw();
  seven_bits.character_bits = 7;
  LineSettings cooked_seven_bits = cooked();
  cooked_seven_bits.character_bits = 7;
  LineSettings processing_only = raw();
  processing_only.output_processing = true;

  const Case cases[] = {
      {"raw line", raw(), ""},
      {"output processing that maps nothing", processing_only, ""},
      {"mappings without output processing take no effect", flags_without_processing, ""},
      {"cooked terminal",
       cooked(),
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onlcr); "
       "fix with: stty -F /dev/ttyUSB0 raw\n"},
      {"every mapping",
       every_mapping,
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onlcr ocrnl onlret olcuc tab3); "
       "fix with: stty -F /dev/ttyUSB0 raw\n"},
      {"seven-bit characters",
       seven_bits,
       "lodrin: warning: /dev/ttyUSB0: characters are 7 bits, so the top bits are lost; "
       "fix with: stty -F /dev/ttyUSB0 raw cs8\n"},
      {"both",
       cooked_seven_bits,
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onlcr) and characters are 7 bits, "
       "so the top bits are lost; fix with: stty -F /dev/ttyUSB0 raw cs8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lodrin::line_warning("/dev/ttyUSB0", c.settings), c.warning);
  }
}

}  // namespace
