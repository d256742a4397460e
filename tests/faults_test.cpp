// Drives lodrin down the failure paths that ordinary files cannot reach: faults injected
// into its system calls with strace, and failures that come from the kernel itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame_reference.h"
#include "process.h"
#include "pseudo_terminal.h"

namespace {

using lodrin_test::Bytes;
using lodrin_test::Outcome;
using lodrin_test::ScratchDirectory;
using lodrin_test::read_file;
using lodrin_test::reference_frame;
using lodrin_test::run;
using lodrin_test::write_file;

const std::string lodrin = LODRIN_PATH;

// Larger than three of the program's reads, so that the second and third reads exist.
const Bytes& sample_data() {
  static const Bytes data = lodrin_test::random_bytes(400000, 21);
  return data;
}

bool is_proper_prefix(const Bytes& part, const Bytes& whole) {
  return part.size() < whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Why strace cannot run here, or nothing if it can.
std::optional<std::string> why_strace_is_unusable() {
  if (::access("/usr/bin/strace", X_OK) != 0) return "strace is not installed";
  const Outcome probe = run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "/bin/true"});
  if (!probe.exited || probe.exit_status != 0)
    return "strace cannot trace here (ptrace is not permitted): " + probe.standard_error;
  return std::nullopt;
}

class InjectedFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::optional<std::string> unusable = why_strace_is_unusable();
    if (unusable) GTEST_SKIP() << *unusable;
  }

  // Runs `lodrin input device` under strace, injecting `fault` into calls on `target` only.
  // The leak checker of a sanitizer build cannot work under ptrace, so it is turned off.
  Outcome run_with_fault(const std::string& fault, const std::string& target, const std::string& device_path,
                         const lodrin_test::ChildOptions& options = {}) {
    return run({"/usr/bin/strace", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                "inject=" + fault, "-P", target, lodrin, input(), device_path},
               options);
  }

  std::string input() const { return scratch_.path("in"); }
  std::string device() const { return scratch_.path("device"); }

  ScratchDirectory scratch_;
};

enum class Target { input, device };

enum class DeviceHolds {
  whole_frame,
  frame_without_first_five_bytes,
  incomplete_frame,  // a proper prefix of the frame, which no receiver can take as complete
  what_it_held,      // the device file was left as it was
};

struct FaultCase {
  const char* fault;
  Target target;
  int exit_status;
  const char* reason;  // the message's reason, naming the target; nullptr for no message
  DeviceHolds device_holds;
};

TEST_F(InjectedFaults, EachFaultEndsAsItMust) {
  const FaultCase cases[] = {
      // The device is emptied only once the input has answered.
      {"read:error=EIO:when=1", Target::input, 2, "Input/output error", DeviceHolds::what_it_held},
      {"read:error=EIO:when=2", Target::input, 2, "Input/output error", DeviceHolds::incomplete_frame},
      {"read:error=EIO:when=3", Target::input, 2, "Input/output error", DeviceHolds::incomplete_frame},
      {"write:error=EIO:when=1", Target::device, 2, "Input/output error", DeviceHolds::incomplete_frame},
      {"write:error=EIO:when=2", Target::device, 2, "Input/output error", DeviceHolds::incomplete_frame},
      {"write:error=ENOSPC:when=2", Target::device, 2, "No space left on device", DeviceHolds::incomplete_frame},
      {"read:error=EINTR:when=1..3", Target::input, 0, nullptr, DeviceHolds::whole_frame},
      {"write:error=EINTR:when=1..3", Target::device, 0, nullptr, DeviceHolds::whole_frame},
      // Each faked call claims one byte and writes nothing: only resuming at the right
      // offset leaves exactly the frame minus its first five bytes.
      {"write:retval=1:when=1..5", Target::device, 0, nullptr, DeviceHolds::frame_without_first_five_bytes},
      // Tests run as root, which file modes do not stop, so the refusal is injected.
      {"openat:error=EACCES", Target::device, 2, "Permission denied", DeviceHolds::what_it_held},
      {"close:error=EIO", Target::device, 2, "Input/output error", DeviceHolds::whole_frame},
  };
  const Bytes frame = reference_frame(sample_data());
  const Bytes held_before = {1, 2, 3};
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    write_file(device(), held_before);
    write_file(input(), sample_data());
    const std::string target = c.target == Target::input ? input() : device();

    const Outcome outcome = run_with_fault(c.fault, target, device());
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.standard_error, c.reason ? "lodrin: " + target + ": " + c.reason + "\n" : "");

    const Bytes received = read_file(device());
    switch (c.device_holds) {
      case DeviceHolds::whole_frame:
        EXPECT_TRUE(received == frame);
        break;
      case DeviceHolds::frame_without_first_five_bytes:
        EXPECT_TRUE(received == Bytes(frame.begin() + 5, frame.end()));
        break;
      case DeviceHolds::incomplete_frame:
        EXPECT_TRUE(is_proper_prefix(received, frame)) << received.size() << " bytes";
        EXPECT_FALSE(lodrin_test::decode_frame(received).has_value());
        break;
      case DeviceHolds::what_it_held:
        EXPECT_EQ(received, held_before);
        break;
    }
  }
}

// A port whose drain fails (its hardware gone, as a driver says with EIO) ends the run with
// that error once the frame has been written: asking again would wait for ever.
TEST(KernelFailures, FailedDrainEndsTheRunWithItsError) {
#ifndef LODRIN_FAIL_DRAIN_LIBRARY
  GTEST_SKIP() << "a cross-built lodrin cannot load the native drain fault";
#else
  ScratchDirectory scratch;
  // Small enough for the terminal to hold it all: what becomes of the bytes once the
  // drain has failed (a port's queue is given up) is not what this test is about.
  const Bytes data = lodrin_test::random_bytes(100, 31);
  write_file(scratch.path("in"), data);
  lodrin_test::PseudoTerminal port;
  port.set_raw();
  const std::string mark = scratch.path("drained");
  lodrin_test::Child child({"/usr/bin/env", std::string("LD_PRELOAD=") + LODRIN_FAIL_DRAIN_LIBRARY,
                            "LODRIN_TEST_DRAIN_MARK=" + mark, "ASAN_OPTIONS=verify_asan_link_order=0", lodrin,
                            scratch.path("in"), port.device_path()});
  const Outcome outcome = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(lodrin_test::file_exists(mark)) << "the drain was never asked for";
  EXPECT_TRUE(outcome.exited) << "still asking for the drain after 20 s";
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.standard_error, "lodrin: " + port.device_path() +
                                        ": Input/output error\nlodrin: hint: the other end of the line has closed\n");
#endif
}

// With stdout and stderr closed, the input would take descriptor 1 and the device
// descriptor 2, and the message about the failed read would be written into the device.
TEST_F(InjectedFaults, MessagesNeverLandInTheDeviceWhenOutputStreamsAreClosed) {
  write_file(input(), sample_data());
  lodrin_test::ChildOptions closed;
  closed.close_output_streams = true;

  const Outcome outcome = run_with_fault("read:error=EIO:when=2", input(), device(), closed);
  EXPECT_EQ(outcome.exit_status, 2);
  const Bytes received = read_file(device());
  EXPECT_TRUE(is_proper_prefix(received, reference_frame(sample_data()))) << received.size() << " bytes";
}

// /dev/null stands in for a character device that every machine has. It is no serial
// adapter, so no error on it may blame an unplugged one.
TEST_F(InjectedFaults, CharacterDeviceErrorsGetHintsThatFit) {
  const std::pair<const char*, const char*> cases[] = {
      {"openat:error=EBUSY", "Device or resource busy\nlodrin: hint: another program holds the port\n"},
      {"openat:error=ENXIO", "No such device or address\n"},
      {"write:error=EIO", "Input/output error\nlodrin: hint: the other end of the line has closed\n"},
  };
  write_file(input(), sample_data());
  for (const auto& [fault, message] : cases) {
    SCOPED_TRACE(fault);
    const Outcome outcome = run_with_fault(fault, "/dev/null", "/dev/null");
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.standard_error, std::string("lodrin: /dev/null: ") + message);
  }
}

#ifndef LODRIN_PORTABLE_POSIX
// The name the system gives this test's process: its own, or an emulator's when cross-built.
std::string own_program_name() {
  const Bytes name = read_file("/proc/self/comm");
  return std::string(name.begin(), name.end() - (name.empty() ? 0 : 1));
}
#endif

// ": name (pid N)" for the holders of a port, where the build can see them: not in the
// portable build, which has no /proc to look in.
std::string holders_named(const std::string& pid) {
#ifdef LODRIN_PORTABLE_POSIX
  (void)pid;
  return "";
#else
  return ": " + own_program_name() + pid;
#endif
}

// A terminal held for one program alone: the hint names who has it open. Here that is the
// test itself, which keeps the pseudo-terminal open.
TEST_F(InjectedFaults, BusyTerminalNamesItsHolder) {
  write_file(input(), sample_data());
  lodrin_test::PseudoTerminal port;
  port.set_raw();
  const Outcome outcome = run_with_fault("openat:error=EBUSY", port.device_path(), port.device_path());
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.standard_error, "lodrin: " + port.device_path() +
                                        ": Device or resource busy\nlodrin: hint: another program holds the port" +
                                        holders_named(" (pid " + std::to_string(::getpid()) + ")") + "\n");
}

// ModemManager holds new ttyACM and ttyUSB ports for itself for a while after plug-in; where
// it runs, the hint says so and how to keep it off. A copy of sleep under its name stands
// in for it, and a node named ttyACM9 for the test's pseudo-terminal stands in for the port.
TEST_F(InjectedFaults, BusyUsbPortMentionsModemManagerWhereItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  write_file(input(), sample_data());
  lodrin_test::PseudoTerminal port;
  struct stat status {};
  ASSERT_EQ(::stat(port.device_path().c_str(), &status), 0);
  ScratchDirectory nodes;
  const std::string node = nodes.path("ttyACM9");
  if (::mknod(node.c_str(), S_IFCHR | 0600, status.st_rdev) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  ASSERT_EQ(std::system(("cp /bin/sleep " + nodes.path("ModemManager")).c_str()), 0);
  lodrin_test::Child modem_manager({nodes.path("ModemManager"), "30"});

  const Outcome outcome = run_with_fault("openat:error=EBUSY", node, node);
  modem_manager.send_signal(SIGTERM);
  EXPECT_EQ(outcome.exit_status, 2);
#ifdef LODRIN_PORTABLE_POSIX
  // Without /proc, neither the holder nor ModemManager can be seen.
  EXPECT_EQ(outcome.standard_error,
            "lodrin: " + node + ": Device or resource busy\nlodrin: hint: another program holds the port\n");
#else
  EXPECT_EQ(outcome.standard_error,
            "lodrin: " + node + ": Device or resource busy\nlodrin: hint: another program holds the port: " +
                own_program_name() + " (pid " + std::to_string(::getpid()) +
                "); ModemManager probes new ttyACM and ttyUSB ports for a few seconds after they are plugged in: try "
                "again shortly, or keep it off this port with the udev property ID_MM_DEVICE_IGNORE=1\n");
#endif
}

// A real character-device node of group dialout, made in a scratch folder, and a user
// who is not in that group: the refusal comes from the kernel, and the hint names the
// group or says who may write, from the node's own group and mode.
TEST(PermissionDenied, HintNamesTheNodesGroupOrWhoMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node and changing user need root";
  const group* dialout = ::getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "this machine has no group dialout";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "this machine has no user nobody";
  ScratchDirectory scratch;
  ASSERT_EQ(::chmod(scratch.path("").c_str(), 0755), 0);
  // Where nobody can reach it: the build tree may sit in a private home directory.
  lodrin_test::copy_lodrin_to(scratch.path(""));
  write_file(scratch.path("in"), {0x41});
  const std::string port = scratch.path("ttyUSB0");
  // The same device as /dev/null, under a serial port's name.
  if (::mknod(port.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  ASSERT_EQ(::chown(port.c_str(), 0, dialout->gr_gid), 0);
  lodrin_test::ChildOptions as_nobody;
  as_nobody.user_id = static_cast<int>(nobody->pw_uid);
  as_nobody.group_id = static_cast<int>(nobody->pw_gid);

  const std::pair<mode_t, const char*> cases[] = {
      {0660, "the port belongs to group dialout; add yourself to it (sudo usermod -aG dialout \"$USER\") and log in "
             "again"},
      {0600, "only root may write to this port; run as root, or ask an administrator for access"},
  };
  for (const auto& [mode, hint] : cases) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(port.c_str(), mode), 0);
    const Outcome outcome = run({scratch.path("lodrin"), scratch.path("in"), port}, as_nobody);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.standard_error,
              "lodrin: " + port + ": Permission denied\nlodrin: hint: " + std::string(hint) + "\n");
  }
}

TEST(KernelFailures, UnreadableInputLeavesTheDeviceAsItWas) {
  ScratchDirectory scratch;
  write_file(scratch.path("device"), {1, 2, 3});
  const Outcome outcome = run({lodrin, "/proc/self/mem", scratch.path("device")});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.standard_error, "lodrin: /proc/self/mem: Input/output error\n");
  EXPECT_EQ(read_file(scratch.path("device")), (Bytes{1, 2, 3}));
}

TEST(KernelFailures, FileSizeLimitStopsTheTransferWithAnError) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), sample_data());
  // 200 blocks of 512 bytes: the first write is cut short, and the next one refused.
  const std::string script = "ulimit -f 200; exec \"$0\" \"$1\" \"$2\"";
  const Outcome outcome = run({"/bin/sh", "-c", script, lodrin, scratch.path("in"), scratch.path("device")});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.standard_error, "lodrin: " + scratch.path("device") + ": File too large\n");
  const Bytes received = read_file(scratch.path("device"));
  EXPECT_TRUE(is_proper_prefix(received, reference_frame(sample_data()))) << received.size() << " bytes";
}

TEST(KernelFailures, ReaderThatStopsEarlyIsNeverSuccess) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), sample_data());
  const std::string fifo = scratch.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  lodrin_test::Child child({lodrin, scratch.path("in"), fifo});
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  unsigned char few[10];
  EXPECT_EQ(::read(reader, few, sizeof few), static_cast<ssize_t>(sizeof few));
  ::close(reader);

  const Outcome outcome = child.wait(std::chrono::seconds(30));
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.standard_error, "lodrin: " + fifo + ": Broken pipe\n");
}

}  // namespace
