// Unit tests for the hints: which errors on which devices get one, and its words.
#include "hints.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Hints, OnlySerialPortTroubleGetsAHint) {
  struct Case {
    lodrin::Error error;
    lodrin::DeviceKind device;
    const char* hint;
  };
  const lodrin::DeviceKind port_of_dialout{true, "dialout"};
  const lodrin::DeviceKind port_of_root{true, "root"};
  const lodrin::DeviceKind regular_file{false, "dialout"};
  const Case cases[] = {
      {EACCES, port_of_dialout,
       "lodrin: hint: the port belongs to group dialout; add yourself to it "
       "(sudo usermod -aG dialout \"$USER\") and log in again\n"},
      {EACCES, port_of_root,
       "lodrin: hint: serial ports usually belong to a group such as dialout (on Debian-based systems); "
       "add yourself to it and log in again\n"},
      {EACCES, regular_file, ""},
      {EIO, port_of_dialout, "lodrin: hint: the adapter may have been unplugged\n"},
      {ENXIO, port_of_dialout, "lodrin: hint: the adapter may have been unplugged\n"},
      {EBUSY, port_of_dialout, "lodrin: hint: another program holds the port\n"},
      {EIO, regular_file, ""},
      {ENOSPC, port_of_dialout, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(lodrin::hint_for(c.error, c.device), c.hint);
  }
}

}  // namespace
