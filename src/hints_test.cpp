// Unit tests for the hints: which errors on which devices get one, and its words.
#include "hints.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messages.h"

namespace {

using lodrin::DeviceKind;
using lodrin::NodeAccess;

// Puts the same errno value in both members. hint_for and line_gone_hint branch on `condition`
// alone, so the second value does not steer the hint.
lodrin::Error error(int condition) { return lodrin::Error{condition, condition}; }

// Linux's words, on every system the tests run on; the other systems' have tables of their own.
DeviceKind port(bool failed_while_opening = true) {
  // Fields not set here keep their defaults: no access facts, no busy facts, no ports present and
  // an empty shown_path. A test that needs one of them fills it in afterwards.
  DeviceKind device;
  device.platform = lodrin::Platform::Linux;
  // hint_for gives an empty string for anything but a character device before it reaches its
  // switch, so without this line the EACCES, EIO and EBUSY cases would get no hint.
  device.is_character_device = true;
  device.port = lodrin::PortKind::serial_port;
  // Two outcomes turn on this flag. EPERM on a port gets the unplugged hint only when it is false,
  // and EIO on a not_serial node gets the closed-line hint only then.
  device.failed_while_opening = failed_while_opening;
  return device;
}

DeviceKind port_with(const NodeAccess& access) {
  DeviceKind device = port();
  // Absent access facts and an empty group name both lead to the general sentence about dialout,
  // so a row needs a named group to reach the checks after it.
  device.access = access;
  return device;
}

// A port that fails to open with EIO: Linux says whether a chip is there; elsewhere only the
// name is known, and the hint names both causes.
TEST(Hints, PortThatDoesNotAnswerNamesWhatIsKnown) {
  DeviceKind no_chip = port();
  // empty_slot has words of its own for EIO only; ENXIO and ENODEV on such a port would get the
  // unplugged sentence.
  no_chip.port = lodrin::PortKind::empty_slot;
  EXPECT_EQ(lodrin::hint_for(error(EIO), no_chip), "lodrin: hint: no hardware answers at this port; is it the right one?\n");
  DeviceKind by_name = port();
  by_name.port = lodrin::PortKind::named_port;
  EXPECT_EQ(lodrin::hint_for(error(EIO), by_name),
            "lodrin: hint: no hardware answers at this port: its adapter may have been unplugged, or it may be the wrong "
            "port\n");
  // line_gone_hint does not look at failed_while_opening for a named_port, so a failed write must
  // give the same sentence as a failed open.
  by_name.failed_while_opening = false;
  EXPECT_EQ(lodrin::hint_for(error(EIO), by_name),
            "lodrin: hint: no hardware answers at this port: its adapter may have been unplugged, or it may be the wrong "
            "port\n");
  EXPECT_EQ(lodrin::hint_for(error(EIO), port()), "lodrin: hint: the adapter may have been unplugged\n");
}

// The rows follow permission_hint through its checks: group unknown, group of no help, process
// already in the group, user listed but session too old, and last the advice to join. The order
// matters where facts overlap: "already a member" has both membership flags true, and must hear of
// access control lists rather than be told to log in again.
TEST(Hints, PermissionHintFitsTheGroupTheModeAndTheMembership) {
  struct Case {
    const char* name;
    NodeAccess access;  // owner, group, group may write, process has group, user listed
    const char* hint;
  };
  // Where the group may not write, or is root, only_some_may_write picks the words: root with
  // dialout and no group write names root alone, alice's port adds its owner, and group root with
  // group write names that group's members. The last row has group_may_write true but no group
  // name, which is caught before the mode is read.
  const Case cases[] = {
      {"not a member", {"root", "dialout", true, false, false},
       "lodrin: hint: the port belongs to group dialout; add yourself to it "
       "(sudo usermod -aG dialout \"$USER\") and log in again\n"},
      {"added since this login", {"root", "dialout", true, false, true},
       "lodrin: hint: you are in group dialout, but this session began before you were added; log in again, or run: "
       "newgrp dialout\n"},
      {"already a member", {"root", "dialout", true, true, true},
       "lodrin: hint: this process is already in group dialout, which may write to the port; something else denies "
       "access, such as an access control list or a security module\n"},
      {"group may not write", {"root", "dialout", false, false, false},
       "lodrin: hint: only root may write to this port; run as root, or ask an administrator for access\n"},
      {"owned by a user, group may not write", {"alice", "alice", false, false, false},
       "lodrin: hint: only its owner, alice, and root may write to this port\n"},
      {"group root", {"root", "root", true, false, false},
       "lodrin: hint: only root and members of group root may write to this port; run as root, or ask an "
       "administrator to give the port to a group such as dialout\n"},
      {"group unknown", {"root", "", true, false, false},
       "lodrin: hint: serial ports usually belong to a group such as dialout (on Debian-based systems); add "
       "yourself to it and log in again\n"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message. EXPECT_EQ does not end the loop, so one run
    // reports each row that fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lodrin::hint_for(error(EACCES), port_with(c.access)), c.hint);
  }
}

// One errno has to give different words on different devices: EIO yields the unplugged, the
// no-hardware or the closed-line sentence, or nothing, by port kind and by when it failed. The
// rows also pin the checks hint_for makes before its switch, for missing ports and for nodes that
// are not character devices.
TEST(Hints, LineTroubleBlamesTheAdapterOnlyWhereThereIsOne) {
  DeviceKind pseudo_terminal = port(false);
  pseudo_terminal.port = lodrin::PortKind::not_serial;
  // A not_serial node gets a hint only for EIO after the open. Its row uses ENXIO at the open, so
  // it misses on both counts and the hint is empty.
  DeviceKind terminal_without_line = port(true);
  terminal_without_line.port = lodrin::PortKind::not_serial;
  DeviceKind port_without_chip = port(false);
  port_without_chip.port = lodrin::PortKind::empty_slot;
  // With the defaults is_character_device is false, so even EIO gives no hint here.
  DeviceKind regular_file;
  DeviceKind missing_port;
  // is_character_device stays false, since no node exists. hint_for must therefore handle a
  // missing port before it turns away what is not a character device; with the two checks swapped,
  // the list of ports would never be shown.
  missing_port.is_missing_port = true;
  DeviceKind missing_port_among_others = missing_port;
  missing_port_among_others.ports_present = {"/dev/serial/by-id/usb-Board_1234-if00-port0", "/dev/ttyUSB0"};
  DeviceKind missing_port_among_many = missing_port;
  // Ten ports pass the limit of eight: the hint lists ttyS0 to ttyS7, and 10 - 8 gives "and 2
  // more".
  for (int number = 0; number < 10; ++number) missing_port_among_many.ports_present.push_back("/dev/ttyS" + std::to_string(number));
  // ENOENT alone is not enough: with is_missing_port false, hint_for goes on to the
  // character-device check and returns nothing.
  DeviceKind missing_file;  // outside the device directory
  struct Case {
    const char* name;
    int condition;
    DeviceKind device;
    const char* hint;
  };
  // The EPERM rows show that its hint needs both a port and a failure after the open: one row
  // breaks the first condition, another the second. ENOSPC reaches the switch's default, which
  // adds nothing to the system's text.
  const Case cases[] = {
      {"unplugged while writing", EIO, port(false), "lodrin: hint: the adapter may have been unplugged\n"},
      {"unplugged, seen as no device", ENODEV, port(false), "lodrin: hint: the adapter may have been unplugged\n"},
      {"unplugged before the open", ENXIO, port(true), "lodrin: hint: the adapter may have been unplugged\n"},
      {"no chip at the port", EIO, port_without_chip, "lodrin: hint: no hardware answers at this port; is it the right one?\n"},
      {"pseudo-terminal closed", EIO, pseudo_terminal, "lodrin: hint: the other end of the line has closed\n"},
      {"no controlling terminal", ENXIO, terminal_without_line, ""},
      {"busy", EBUSY, port(true), "lodrin: hint: another program holds the port\n"},
      {"USB device de-authorised while writing", EPERM, port(false), "lodrin: hint: the adapter may have been unplugged\n"},
      {"not permitted to open", EPERM, port(true), ""},
      {"not permitted on a pseudo-terminal", EPERM, pseudo_terminal, ""},
      {"regular file", EIO, regular_file, ""},
      {"full", ENOSPC, port(false), ""},
      {"missing port, none present", ENOENT, missing_port,
       "lodrin: hint: no serial ports found on this machine; is the adapter plugged in?\n"},
      {"missing port, some present", ENOENT, missing_port_among_others,
       "lodrin: hint: serial ports on this machine: /dev/serial/by-id/usb-Board_1234-if00-port0, /dev/ttyUSB0\n"},
      {"missing port, many present", ENOENT, missing_port_among_many,
       "lodrin: hint: serial ports on this machine: /dev/ttyS0, /dev/ttyS1, /dev/ttyS2, /dev/ttyS3, /dev/ttyS4, "
       "/dev/ttyS5, /dev/ttyS6, /dev/ttyS7, and 2 more\n"},
      {"missing file elsewhere", ENOENT, missing_file, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lodrin::hint_for(error(c.condition), c.device), c.hint);
  }
}

// A port held exclusively: who holds it where that can be seen, and ModemManager's habit
// of probing new USB ports, with the way to keep it off.
TEST(Hints, BusyPortNamesItsHolderAndModemManager) {
  using lodrin::BusyPort;
  using lodrin::PortHolder;
  // Sets the optional even when there are no holders, so a row can tell "looked, and saw nobody"
  // from port(true), where nothing was looked up.
  const auto busy = [](std::vector<PortHolder> holders, bool modem_manager) {
    DeviceKind device = port(true);
    device.busy = BusyPort{std::move(holders), modem_manager};
    return device;
  };
  // Starts with "; " because busy_hint appends it to whatever came before, whether that ends in a
  // holder's name or in the bare sentence.
  const std::string modem_manager_advice =
      "; ModemManager probes new ttyACM and ttyUSB ports for a few seconds after they are plugged in: try again "
      "shortly, or keep it off this port with the udev property ID_MM_DEVICE_IGNORE=1";
  // Four holders are one more than most_named allows, so none is named. busy_hint then tries
  // who_holds_command, which has to be empty on Linux for the bare sentence to be left.
  const std::vector<PortHolder> many = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  struct Case {
    const char* name;
    DeviceKind device;
    // A std::string rather than a pointer, since two rows build their text by joining it with
    // modem_manager_advice.
    std::string hint;
  };
  const Case cases[] = {
      {"nothing known", port(true), "another program holds the port"},
      {"no holder visible", busy({}, false), "another program holds the port"},
      {"one holder", busy({{"ModemManager", 812}}, false), "another program holds the port: ModemManager (pid 812)"},
      {"two holders", busy({{"tio", 5}, {"bash", 7}}, false), "another program holds the port: tio (pid 5), bash (pid 7)"},
      {"too many to be the one", busy(many, false), "another program holds the port"},
      {"ModemManager probing", busy({{"ModemManager", 812}}, true),
       "another program holds the port: ModemManager (pid 812)" + modem_manager_advice},
      {"ModemManager runs, holder hidden", busy({}, true), "another program holds the port" + modem_manager_advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows hold only the middle of the line; the prefix and the newline that hint_line gives
    // are added here.
    EXPECT_EQ(lodrin::hint_for(error(EBUSY), c.device), "lodrin: hint: " + c.hint + "\n");
  }
}

// The hints that name a system's commands and ports, for the systems that cannot run here.
TEST(Hints, UseEachSystemsCommands) {
  const lodrin::Error busy{EBUSY, EBUSY};
  const lodrin::Error denied{EACCES, EACCES};
  struct Case {
    const char* name;
    lodrin::Platform platform;
    const char* path;
    lodrin::Error error;
    std::optional<lodrin::NodeAccess> access;
    const char* hint;
  };
  // Owner uucp, group dialer, group may write, and neither membership flag set: this reaches the
  // last branch of permission_hint, so the FreeBSD and macOS rows differ only in the command from
  // join_group_command.
  const lodrin::NodeAccess dialer{"uucp", "dialer", true, false, false};
  // Two pairs pin the order of checks. ttyU0 is closed to its group, which alone would give "only
  // root may write", but its callout twin is looked for first. cuaU0.init fails with ENODEV, which
  // alone would blame the adapter, but the settings node is recognised before the switch; the same
  // name on Linux does get the adapter hint.
  const Case cases[] = {
      {"macOS, a monitor in exclusive mode", lodrin::Platform::MacOS, "/dev/cu.usbserial-1410", busy, std::nullopt,
       "lodrin: hint: another program holds the port; see which with: lsof /dev/cu.usbserial-1410\n"},
      {"FreeBSD, no /proc", lodrin::Platform::FreeBSD, "/dev/cuaU0", busy, std::nullopt,
       "lodrin: hint: another program holds the port; see which with: fstat /dev/cuaU0\n"},
      {"FreeBSD, group dialer", lodrin::Platform::FreeBSD, "/dev/cuaU0", denied, dialer,
       "lodrin: hint: the port belongs to group dialer; add yourself to it (sudo pw groupmod dialer -m \"$USER\") "
       "and log in again\n"},
      {"FreeBSD, root's dial-in node", lodrin::Platform::FreeBSD, "/dev/ttyU0", denied, lodrin::NodeAccess{"root", "wheel", false, false, false},
       "lodrin: hint: this dial-in port is for root alone; send to its callout port, /dev/cuaU0, instead\n"},
      {"FreeBSD, the settings node", lodrin::Platform::FreeBSD, "/dev/cuaU0.init", lodrin::Error{ENODEV, ENODEV}, std::nullopt,
       "lodrin: hint: this node holds the settings of /dev/cuaU0, and takes no data; send to /dev/cuaU0 instead\n"},
      {"Linux, a file named so", lodrin::Platform::Linux, "/dev/cuaU0.init", lodrin::Error{ENODEV, ENODEV}, std::nullopt,
       "lodrin: hint: the adapter may have been unplugged\n"},
      {"macOS, a group of its own", lodrin::Platform::MacOS, "/dev/cu.usbserial-1410", denied, dialer,
       "lodrin: hint: the port belongs to group dialer; add yourself to it (sudo dseditgroup -o edit -a \"$USER\" -t "
       "user dialer) and log in again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lodrin::DeviceKind device;
    device.is_character_device = device.failed_while_opening = true;
    device.port = lodrin::PortKind::serial_port;
    device.platform = c.platform;
    // The path matters here beyond display: the callout twin and the settings node are worked out
    // from it, and the lsof and fstat commands contain it.
    device.shown_path = c.path;
    device.access = c.access;
    // No holders are given, so busy_hint cannot name one and turns to the platform's command.
    if (c.error.condition == EBUSY) device.busy = lodrin::BusyPort{};
    EXPECT_EQ(lodrin::hint_for(c.error, device), c.hint);
  }
}

// After no answer: whoever else has the port open may have read it first, named where the
// system says, or the system's command to see them; nothing where nobody is known.
TEST(Hints, AnswerTakenNamesWhoElseHoldsThePort) {
  const lodrin::PortHolder tio{"tio", 812};
  const lodrin::PortHolder picocom{"picocom", 900};
  const lodrin::PortHolder minicom{"minicom", 901};
  const lodrin::PortHolder cat{"cat", 902};
  struct Case {
    const char* name;
    std::vector<lodrin::PortHolder> holders;
    lodrin::Platform platform;
    std::string hint;
  };
  // One holder selects the singular wording, two the plural with both names, and four the plural
  // without names, being over most_named. With no holders the result rests on who_holds_command:
  // macOS has a command to offer, while Linux and Windows yield an empty string and so no hint.
  const Case cases[] = {
      {"one monitor", {tio}, lodrin::Platform::Linux,
       "lodrin-flash: hint: another program has the port open, and may have read the answer first: tio (pid 812)\n"},
      {"two", {tio, picocom}, lodrin::Platform::Linux,
       "lodrin-flash: hint: other programs have the port open, and may have read the answer first: tio (pid 812), "
       "picocom (pid 900)\n"},
      {"too many to name", {tio, picocom, minicom, cat}, lodrin::Platform::Linux,
       "lodrin-flash: hint: other programs have the port open, and may have read the answer first\n"},
      {"nobody, and Linux would know", {}, lodrin::Platform::Linux, ""},
      {"nobody known, macOS cannot say", {}, lodrin::Platform::MacOS,
       "lodrin-flash: hint: a program that has the port open may have read the answer first; see which with: "
       "lsof /dev/cu.usbmodem1\n"},
      {"nobody known, Windows", {}, lodrin::Platform::Windows, ""},
  };
  // The program name is kept outside this test and becomes the prefix of the hint lines, so the
  // rows expect "lodrin-flash:" from here on.
  lodrin::name_the_program("lodrin-flash");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lodrin::BusyPort port;
    // Only the holders need filling in: answer_taken_hint does not read modem_manager_may_probe.
    port.holders = c.holders;
    const std::string hint = lodrin::answer_taken_hint(port, "/dev/cu.usbmodem1", c.platform);
    EXPECT_EQ(hint, c.hint);
  }
  // Puts the name back, as other tests in this program compare lines that begin with "lodrin:".
  // The checks above do not leave the test on failure, so a failed row still gets here.
  lodrin::name_the_program("lodrin");
}

}  // namespace
