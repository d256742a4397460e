// Unit tests for how paths appear in messages: as they are, or quoted onto one line.
#include "messages.h"

#include <gtest/gtest.h>

namespace {

TEST(Shown, QuotesOnlyWhatWouldBreakTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"my file.bin", "my file.bin"},
      {"pr\xC3\xBC" "fung.bin", "pr\xC3\xBC" "fung.bin"},  // UTF-8 prints as it is
      {"a\nb", "$'a\\nb'"},
      {"tab\there\r", "$'tab\\there\\r'"},
      {"it's\n", "$'it\\'s\\n'"},
      {"back\\slash\x1B[K", "$'back\\\\slash\\x1B[K'"},
      {"del\x7F", "$'del\\x7F'"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lodrin::shown(text), shown);
  }
}

}  // namespace
