// Unit tests for the decisions that differ between systems, with each system's own names:
// these tables are how macOS and FreeBSD run in the Linux suite.
#include "system/platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>


namespace {

using lodrin::Platform;

struct NameCase {
  Platform platform;
  const char* name;
  bool is_port;
  bool listed;
};

const NameCase name_cases[] = {
    {Platform::Linux, "ttyUSB0", true, true},
    {Platform::Linux, "ttyACM12", true, true},
    {Platform::Linux, "ttyAMA0", true, true},
    {Platform::Linux, "ttyUSB", false, false},
    {Platform::Linux, "tty1", false, false},
    {Platform::Linux, "cu.usbserial-1410", false, false},
    {Platform::MacOS, "cu.usbserial-1410", true, true},
    {Platform::MacOS, "cu.usbmodem14201", true, true},
    {Platform::MacOS, "tty.usbserial-1410", true, false},  // the same port as cu.usbserial-1410
    {Platform::MacOS, "cu.Bluetooth-Incoming-Port", true, false},
    {Platform::MacOS, "cu.debug-console", true, false},
    {Platform::MacOS, "cu.wlan-debug", true, false},
    {Platform::MacOS, "ttys000", false, false},  // a pseudo-terminal
    {Platform::MacOS, "ttyUSB0", false, false},
    {Platform::FreeBSD, "cuaU0", true, true},
    {Platform::FreeBSD, "cuau0", true, true},
    {Platform::FreeBSD, "ttyU0", true, false},  // root's dial-in twin of cuaU0
    {Platform::FreeBSD, "cuaU0.init", true, false},
    {Platform::FreeBSD, "cuaU0.lock", true, false},
    {Platform::FreeBSD, "ttyv0", false, false},  // a console
    {Platform::Windows, "COM3", false, false},   // Windows has no device directory to list
};

TEST(Platform, NamesPortsAndListsOnlyThoseToSendTo) {
  for (const NameCase& c : name_cases) {
    SCOPED_TRACE(std::string(c.name) + " on platform " + std::to_string(static_cast<int>(c.platform)));
    EXPECT_EQ(lodrin::is_port_name(c.name, c.platform), c.is_port);
    EXPECT_EQ(c.is_port && !lodrin::left_out_of_port_list(c.name, c.platform), c.listed);
  }
}

TEST(Platform, FindsTheCalloutTwin) {
  struct Case {
    Platform platform;
    const char* path;
    std::optional<std::string> twin;
  };
  const Case cases[] = {
      {Platform::MacOS, "/dev/tty.usbserial-1410", "/dev/cu.usbserial-1410"},
      {Platform::MacOS, "tty.usbmodem1", "cu.usbmodem1"},
      {Platform::MacOS, "/dev/cu.usbserial-1410", std::nullopt},
      {Platform::MacOS, "/dev/tty.", std::nullopt},
      {Platform::FreeBSD, "/dev/ttyU0", "/dev/cuaU0"},
      {Platform::FreeBSD, "/dev/ttyu1", "/dev/cuau1"},
      {Platform::FreeBSD, "/dev/ttyU0.init", std::nullopt},
      {Platform::FreeBSD, "/dev/cuaU0", std::nullopt},
      {Platform::Linux, "/dev/tty.usbserial-1410", std::nullopt},
      {Platform::Linux, "/dev/ttyUSB0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lodrin::callout_twin(c.path, c.platform), c.twin);
  }
}

// macOS's dial-in and callout names for one port (minors 2n and 2n+1) share one lock;
// elsewhere every node is its own.
TEST(Platform, GivesBothNamesOfAMacPortOneLock) {
  const std::uint64_t tty = (std::uint64_t{18} << 24) | 6;  // major 18, minor 6: tty.X
  const std::uint64_t cu = tty | 1;                           // minor 7: cu.X
  EXPECT_EQ(lodrin::port_lock_number(tty, Platform::MacOS), lodrin::port_lock_number(cu, Platform::MacOS));
  EXPECT_NE(lodrin::port_lock_number(cu, Platform::MacOS), lodrin::port_lock_number(cu + 1, Platform::MacOS));
  EXPECT_NE(lodrin::port_lock_number(tty, Platform::Linux), lodrin::port_lock_number(cu, Platform::Linux));
  EXPECT_NE(lodrin::port_lock_number(tty, Platform::FreeBSD), lodrin::port_lock_number(cu, Platform::FreeBSD));
}

// What each system's drivers do that the POSIX layer cannot ask them: fill characters for
// OFILL, and bytes held beyond what the queue count says.
TEST(Platform, KnowsWhatEachSystemsDriversDo) {
  const struct {
    Platform platform;
    bool sends_fill;
    bool count_leaves_out_driver;
  } cases[] = {
      {Platform::Linux, false, false},    {Platform::MacOS, false, true},     {Platform::FreeBSD, true, false},
      {Platform::OtherUnix, true, false}, {Platform::Windows, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.platform));
    EXPECT_EQ(lodrin::driver_sends_fill_characters(c.platform), c.sends_fill);
    EXPECT_EQ(lodrin::queue_count_leaves_out_driver(c.platform), c.count_leaves_out_driver);
  }
}

TEST(Platform, GivesEachSystemsCommands) {
  struct Case {
    Platform platform;
    const char* stty;
    const char* join;
    const char* who;
  };
  const Case cases[] = {
      {Platform::Linux, "-F", "sudo usermod -aG dialout \"$USER\"", ""},
      {Platform::MacOS, "-f", "sudo dseditgroup -o edit -a \"$USER\" -t user dialout", "lsof /dev/ttyX"},
      {Platform::FreeBSD, "-f", "sudo pw groupmod dialout -m \"$USER\"", "fstat /dev/ttyX"},
      {Platform::OtherUnix, "-f", "sudo usermod -aG dialout \"$USER\"", "fuser /dev/ttyX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.platform));
    EXPECT_EQ(lodrin::stty_device_option(c.platform), c.stty);
    EXPECT_EQ(lodrin::join_group_command("dialout", c.platform), c.join);
    EXPECT_EQ(lodrin::who_holds_command("/dev/ttyX", c.platform), c.who);
  }
}

}  // namespace
