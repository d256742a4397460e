// Unit tests for the reading order of port lists, with the names each system gives.
#include "system/reading_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct OrderCase {
  const char* system;
  std::vector<std::string> shuffled;
  std::vector<std::string> read;
};

const OrderCase order_cases[] = {
    {"Windows", {"COM12", "COM1", "COM10", "COM2", "COM3"}, {"COM1", "COM2", "COM3", "COM10", "COM12"}},
    {"Linux", {"/dev/ttyUSB10", "/dev/ttyS1", "/dev/ttyUSB2", "/dev/ttyACM0", "/dev/ttyUSB1"},
     {"/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB10"}},
    {"Linux by id, a serial number of digits",
     {"/dev/serial/by-id/usb-FTDI_FT232R_A10-if00-port0", "/dev/serial/by-id/usb-FTDI_FT232R_A9-if00-port0"},
     {"/dev/serial/by-id/usb-FTDI_FT232R_A9-if00-port0", "/dev/serial/by-id/usb-FTDI_FT232R_A10-if00-port0"}},
    {"macOS", {"/dev/cu.usbserial-1410", "/dev/cu.usbmodem14201", "/dev/cu.usbserial-140"},
     {"/dev/cu.usbmodem14201", "/dev/cu.usbserial-140", "/dev/cu.usbserial-1410"}},
    {"FreeBSD", {"/dev/cuaU10", "/dev/cuau0", "/dev/cuaU2"}, {"/dev/cuaU2", "/dev/cuaU10", "/dev/cuau0"}},
    {"leading zeros and a prefix", {"COM02", "COM2", "COM", "COM1x", "COM1"}, {"COM", "COM1", "COM1x", "COM02", "COM2"}},
    {"numbers longer than any integer",
     {"port99999999999999999999999", "port100000000000000000000000", "port9"},
     {"port9", "port99999999999999999999999", "port100000000000000000000000"}},
};

TEST(ReadingOrder, SortsNumbersByTheirValue) {
  for (const OrderCase& c : order_cases) {
    SCOPED_TRACE(c.system);
    std::vector<std::string> names = c.shuffled;
    lodrin::sort_for_reading(names);
    EXPECT_EQ(names, c.read);
  }
}

// A strict weak order, or std::sort may misbehave: never both ways, never itself.
TEST(ReadingOrder, IsAStrictOrder) {
  const std::vector<std::string> names = {"", "0", "00", "1", "01", "COM", "COM1", "COM01", "COM10", "a1b", "a01b", "a1c"};
  for (const std::string& first : names) {
    EXPECT_FALSE(lodrin::reads_before(first, first)) << first;
    for (const std::string& second : names)
      EXPECT_FALSE(lodrin::reads_before(first, second) && lodrin::reads_before(second, first)) << first << " " << second;
  }
}

}  // namespace
