// Unit tests for the form of messages: their prefixes, paths as they are or quoted onto one
// line, and sizes and durations.
#include "messages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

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

TEST(Messages, OneFormForErrorsWarningsAndHints) {
  EXPECT_EQ(lodrin::error_line("/dev/ttyUSB0", "Permission denied"), "lodrin: /dev/ttyUSB0: Permission denied\n");
  EXPECT_EQ(lodrin::error_line("a\nb", "No such file or directory"), "lodrin: $'a\\nb': No such file or directory\n");
  EXPECT_EQ(lodrin::warning_line("extra arguments ignored: x"), "lodrin: warning: extra arguments ignored: x\n");
  EXPECT_EQ(lodrin::hint_line("is the adapter plugged in?"), "lodrin: hint: is the adapter plugged in?\n");
}

TEST(Messages, FormatsSizesAndDurations) {
  const std::pair<double, const char*> sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5.5 * 1024 * 1024, "5.5 MiB"},
      {3.0 * 1024 * 1024 * 1024, "3.0 GiB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(lodrin::format_size(bytes), text);
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0:00"}, {7, "0:07"}, {754, "12:34"}, {3723, "1:02:03"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(lodrin::format_duration(seconds), text);
}

}  // namespace
