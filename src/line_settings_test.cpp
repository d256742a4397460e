// Unit tests for the line-settings warning: which settings alter bytes, and the exact line.
#include "line_settings.h"

#include <gtest/gtest.h>

namespace {

using lodrin::LineSettings;
using lodrin::Platform;

// Each case starts from a raw line and sets what `change` sets.
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; each works only
  // on the settings passed to it.
  void (*change)(LineSettings&);
  bool is_own_terminal;
  const char* warning;
};

// Each row compares the whole line, so the order of the flags, the joining words and the suggested
// command are all fixed by it. A change of wording in line_warning or describe_alterations has to
// be made here too.
TEST(LineWarning, NamesExactlyTheSettingsThatChangeBytes) {
  // The first row shows that a default LineSettings counts as raw. The next two show that output
  // processing and the mappings each do nothing alone: a warning about changed bytes needs the
  // switch on and at least one mapping set.
  const Case cases[] = {
      {"raw line", [](LineSettings&) {}, false, ""},
      {"output processing that maps nothing", [](LineSettings& s) { s.output_processing = true; }, false, ""},
      {"mappings without output processing take no effect",
       [](LineSettings& s) { s.newline_to_crlf = s.no_carriage_return_at_column_0 = true; }, false, ""},
      {"cooked terminal",
       [](LineSettings& s) { s.output_processing = s.newline_to_crlf = true; }, false,
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onlcr); "
       "fix with: stty -F /dev/ttyUSB0 raw -echo\n"},
      {"a carriage return at column 0 is dropped",
       [](LineSettings& s) { s.output_processing = s.no_carriage_return_at_column_0 = true; }, false,
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onocr); "
       "fix with: stty -F /dev/ttyUSB0 raw -echo\n"},
      {"every mapping",
       [](LineSettings& s) {
         // Six of the seven mappings are set, and the names must come out in the order of the
         // table in describe_alterations, not the order set here. The seventh, onoeot, has a row
         // in the next test.
         s.output_processing = s.newline_to_crlf = s.carriage_return_to_newline = true;
         s.no_carriage_return_at_column_0 = s.lowercase_to_uppercase = s.expands_tabs = true;
         s.adds_fill_characters = true;
       },
       false,
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onlcr ocrnl onocr olcuc tab3 ofill); "
       "fix with: stty -F /dev/ttyUSB0 raw -echo\n"},
      {"seven-bit characters", [](LineSettings& s) { s.character_bits = 7; }, false,
       "lodrin: warning: /dev/ttyUSB0: characters are 7 bits, so the top bits are lost; "
       "fix with: stty -F /dev/ttyUSB0 raw -echo cs8\n"},
      {"echo", [](LineSettings& s) { s.echoes_input = true; }, false,
       "lodrin: warning: /dev/ttyUSB0: echo is on, so what the device sends back is mixed into the frame; "
       "fix with: stty -F /dev/ttyUSB0 raw -echo\n"},
      {"several",
       [](LineSettings& s) {
         // Three problems at once: they are reported as output processing, then character size,
         // then echo, with " and " between them, and the 7-bit size also adds cs8 to the fix.
         s.output_processing = s.newline_to_crlf = s.echoes_input = true;
         s.character_bits = 7;
       },
       false,
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onlcr) and characters are 7 bits, "
       "so the top bits are lost and echo is on, so what the device sends back is mixed into the frame; "
       "fix with: stty -F /dev/ttyUSB0 raw -echo cs8\n"},
      // stty raw on the terminal the shell runs in would leave the shell unusable.
      {"the person's own terminal",
       [](LineSettings& s) { s.output_processing = s.newline_to_crlf = true; }, true,
       "lodrin: warning: /dev/ttyUSB0: output processing will change bytes (onlcr); "
       "this is your own terminal: send the frame to a file or a port instead\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each row, so that what one row sets cannot leak into the next.
    LineSettings settings;
    c.change(settings);
    EXPECT_EQ(lodrin::line_warning("/dev/ttyUSB0", settings, c.is_own_terminal, lodrin::Platform::Linux), c.warning);
  }
}

// The same decisions for the systems whose stty takes -f, and macOS's port that forgot
// what stty set when stty closed it.
TEST(LineWarning, SpeaksEachSystemsStty) {
  // Has no own-terminal field: the loop passes false for each row, which the macOS defaults row
  // depends on, as that warning is held back on the person's own terminal.
  struct PlatformCase {
    const char* name;
    Platform platform;
    void (*change)(LineSettings&);
    const char* warning;
  };
  // The last two rows set the same at_open_defaults flag and differ only in platform, so they show
  // that the flag counts on macOS alone. In the macOS row no byte would be altered, which is what
  // lets the warning about defaults through.
  const PlatformCase cases[] = {
      {"macOS, cooked", Platform::MacOS, [](LineSettings& s) { s.output_processing = s.newline_to_crlf = true; },
       "lodrin: warning: /dev/cu.usbserial-1410: output processing will change bytes (onlcr); "
       "fix with: stty -f /dev/cu.usbserial-1410 raw -echo\n"},
      {"FreeBSD's port defaults", Platform::FreeBSD,
       [](LineSettings& s) { s.output_processing = s.newline_to_crlf = s.echoes_input = true; },
       "lodrin: warning: /dev/cu.usbserial-1410: output processing will change bytes (onlcr) and echo is on, so "
       "what the device sends back is mixed into the frame; fix with: stty -f /dev/cu.usbserial-1410 raw -echo\n"},
      {"onoeot drops 04", Platform::FreeBSD,
       [](LineSettings& s) { s.output_processing = s.drops_end_of_transmission = true; },
       "lodrin: warning: /dev/cu.usbserial-1410: output processing will change bytes (onoeot); "
       "fix with: stty -f /dev/cu.usbserial-1410 raw -echo\n"},
      {"macOS, the defaults of a port nobody held open", Platform::MacOS,
       [](LineSettings& s) { s.at_open_defaults = true; },
       "lodrin: warning: /dev/cu.usbserial-1410: the line has the settings macOS gives a port that no program holds "
       "open (9600 baud); settings made with stty last only while some program holds the port open, so hold it "
       "open while you set it and send: exec 3<>/dev/cu.usbserial-1410; stty -f /dev/cu.usbserial-1410 115200 raw "
       "-echo -hupcl; lodrin <file> /dev/cu.usbserial-1410; exec 3<&-\n"},
      {"the same settings elsewhere say nothing", Platform::Linux, [](LineSettings& s) { s.at_open_defaults = true; },
       ""},
  };
  for (const PlatformCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineSettings settings;
    c.change(settings);
    // One macOS-style path serves all the rows, even those for FreeBSD and Linux: line_warning
    // chooses by `platform` and does not draw conclusions from the name.
    EXPECT_EQ(lodrin::line_warning("/dev/cu.usbserial-1410", settings, false, c.platform), c.warning);
  }
}

// macOS's tty.X waits for carrier detect before it sends; the warning names its cu.X twin.
TEST(LineSettings, WarnsOfADialInNameOnMacOSOnly) {
  // The FreeBSD and Linux rows get the same two paths as macOS and still expect nothing, so the
  // platform alone silences the warning.
  const struct {
    Platform platform;
    const char* warning;
  } cases[] = {
      {Platform::MacOS,
       "lodrin: warning: /dev/tty.usbserial-1410: this name waits for carrier detect before it sends (unless the line "
       "is set clocal), which most adapters never raise; send to /dev/cu.usbserial-1410 instead\n"},
      {Platform::FreeBSD, ""},
      {Platform::Linux, ""},
  };
  for (const auto& c : cases) {
    // These rows have no name, so the platform's number marks the failing one.
    SCOPED_TRACE(static_cast<int>(c.platform));
    EXPECT_EQ(lodrin::dial_in_warning("/dev/tty.usbserial-1410", "/dev/cu.usbserial-1410", c.platform), c.warning);
  }
}

// lodrin-flash's speed: said only where the port did not take it, or cannot say.
TEST(LineSettings, WarnsOfASpeedThePortWouldNotTake) {
  const struct {
    const char* name;
    // Empty stands for a port that cannot tell its speed, which is a different answer from one
    // that runs at the wrong speed and gets a sentence of its own.
    std::optional<unsigned> taken;
    const char* warning;
  } cases[] = {
      {"taken", 250000, ""},
      {"kept another", 9600,
       "lodrin: warning: /dev/ttyS0: the port runs at 9600 bit/s, not the 250000 bit/s asked of it: it would not take "
       "that speed\n"},
      {"cannot say", std::nullopt, "lodrin: warning: /dev/ttyS0: the port cannot say its speed; 250000 bit/s was asked of it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wanted speed is 250000 in each row, so only `taken` decides: equal gives silence, 9600
    // gives both numbers, and no value gives only the speed asked for.
    EXPECT_EQ(lodrin::speed_warning("/dev/ttyS0", 250000, c.taken), c.warning);
  }
}

}  // namespace
