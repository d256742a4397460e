// Runs the built lodrin as a user would, on real files, /dev/full and a real
// pseudo-terminal, and checks the device's bytes, stderr and the exit status exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "frame_reference.h"
#include "lodrin_receiver.h"
#include "process.h"
#include "pseudo_terminal.h"

namespace {

using lodrin_test::Bytes;
using lodrin_test::Outcome;
using lodrin_test::PseudoTerminal;
using lodrin_test::ScratchDirectory;
using lodrin_test::file_exists;
using lodrin_test::read_file;
using lodrin_test::reference_frame;
using lodrin_test::run;
using lodrin_test::write_file;

const std::string lodrin = LODRIN_PATH;
const std::string usage = "Too few arguments. Please call lodrin <Filename> <Serial device>\n";

void expect_outcome(const Outcome& outcome, int exit_status, const std::string& standard_error) {
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.exit_status, exit_status);
  EXPECT_EQ(outcome.standard_error, standard_error);
}

TEST(CommandLine, TooFewArgumentsPrintUsageAndCreateNothing) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), {0x41});
  const std::vector<std::vector<std::string>> command_lines = {
      {lodrin},
      {lodrin, scratch.path("in")},
      {lodrin, scratch.path("missing")},
  };
  for (const auto& command_line : command_lines) {
    SCOPED_TRACE(command_line.size());
    expect_outcome(run(command_line), 1, usage);
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"in"});
    EXPECT_EQ(read_file(scratch.path("in")), Bytes{0x41});
  }
}

struct RegularDeviceCase {
  const char* name;
  Bytes data;
  bool device_exists;
};

TEST(RegularFileDevice, ReceivesExactlyOneFrame) {
  const RegularDeviceCase cases[] = {
      {"created when missing", {0x41, 0xFF, 0x42}, false},
      {"replaced when present", {0x41, 0xFF, 0x42}, true},
      {"empty input", {}, true},
      {"several blocks of random bytes", lodrin_test::random_bytes(1000003, 7), true},
      {"several blocks of markers", Bytes(300001, 0xFF), false},
      {"several blocks without a marker", Bytes(300001, 0x23), true},
  };
  for (const RegularDeviceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    write_file(scratch.path("in"), c.data);
    if (c.device_exists) write_file(scratch.path("device"), Bytes(2000000, 0x55));
    expect_outcome(run({lodrin, scratch.path("in"), scratch.path("device")}), 0, "");
    EXPECT_EQ(read_file(scratch.path("device")), reference_frame(c.data));
    EXPECT_EQ(read_file(scratch.path("in")), c.data);
  }
}

TEST(RegularFileDevice, SameFileTwiceIsRefusedAndLeftUnchanged) {
  enum class Alias { same_path, symbolic_link, hard_link };
  const std::pair<const char*, Alias> cases[] = {
      {"same path", Alias::same_path},
      {"symbolic link", Alias::symbolic_link},
      {"hard link", Alias::hard_link},
  };
  for (const auto& [name, alias] : cases) {
    SCOPED_TRACE(name);
    ScratchDirectory scratch;
    const Bytes data = lodrin_test::random_bytes(5000, 3);
    const std::string input = scratch.path("in");
    write_file(input, data);
    std::string device = input;
    if (alias == Alias::symbolic_link) {
      device = scratch.path("link");
      ASSERT_EQ(::symlink(input.c_str(), device.c_str()), 0);
    } else if (alias == Alias::hard_link) {
      device = scratch.path("link");
      ASSERT_EQ(::link(input.c_str(), device.c_str()), 0);
    }
    expect_outcome(run({lodrin, input, device}), 2, "lodrin: " + device + ": input file is output file\n");
    EXPECT_EQ(read_file(input), data);
  }
}

TEST(Failures, UnusableInputLeavesTheDeviceUntouched) {
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "No such file or directory"},
      {"directory", "Is a directory"},
  };
  for (const auto& [input_name, reason] : cases) {
    SCOPED_TRACE(input_name);
    ScratchDirectory scratch;
    ASSERT_EQ(::mkdir(scratch.path("directory").c_str(), 0755), 0);
    write_file(scratch.path("device"), {1, 2, 3});
    const std::string input = scratch.path(input_name);

    expect_outcome(run({lodrin, input, scratch.path("device")}), 2, "lodrin: " + input + ": " + reason + "\n");
    EXPECT_EQ(read_file(scratch.path("device")), (Bytes{1, 2, 3}));

    expect_outcome(run({lodrin, input, scratch.path("new")}), 2, "lodrin: " + input + ": " + reason + "\n");
    EXPECT_FALSE(file_exists(scratch.path("new")));
  }
}

// A missing serial port must not turn into a regular file that takes the frame.
// The hint lists the ports the machine has, which differ from machine to machine.
TEST(Failures, MissingDeviceNodeIsNotCreatedAndThePortsPresentAreListed) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), {0x41});
  const std::string missing = "/dev/lodrin-test-no-such-port-" + std::to_string(::getpid());
  const Outcome outcome = run({lodrin, scratch.path("in"), missing});
  EXPECT_EQ(outcome.exit_status, 2);
  const std::string error = "lodrin: " + missing + ": No such file or directory\n";
  ASSERT_EQ(outcome.standard_error.rfind(error, 0), 0u) << outcome.standard_error;
  const std::string hint = outcome.standard_error.substr(error.size());
  const bool lists_ports = hint.rfind("lodrin: hint: serial ports on this machine: /dev/", 0) == 0;
  const bool says_none = hint == "lodrin: hint: no serial ports found on this machine; is the adapter plugged in?\n";
  EXPECT_TRUE(lists_ports || says_none) << hint;
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 1) << hint;
  EXPECT_FALSE(file_exists(missing));
}

TEST(Failures, DeviceThatCannotBeOpenedOrWritten) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), lodrin_test::random_bytes(100000, 5));
  const std::string unreachable = scratch.path("no-such-directory/device");
  const std::pair<std::string, const char*> cases[] = {
      {unreachable, "No such file or directory"},
      {scratch.path(""), "Is a directory"},
      {"/dev/full", "No space left on device"},
  };
  for (const auto& [device, reason] : cases) {
    SCOPED_TRACE(device);
    expect_outcome(run({lodrin, scratch.path("in"), device}), 2, "lodrin: " + device + ": " + reason + "\n");
  }
}

// As with `cat > fifo`, the transfer waits for a reader and then sends the whole frame.
TEST(FifoDevice, WaitsForItsReaderThenSendsTheFrame) {
  ScratchDirectory scratch;
  const Bytes data = lodrin_test::random_bytes(200000, 23);
  write_file(scratch.path("in"), data);
  const std::string fifo = scratch.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  lodrin_test::Child child({lodrin, scratch.path("in"), fifo});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Bytes received;
  unsigned char buffer[65536];
  for (ssize_t count; (count = ::read(reader, buffer, sizeof buffer)) > 0;)
    received.insert(received.end(), buffer, buffer + count);
  ::close(reader);
  expect_outcome(child.wait(), 0, "");
  EXPECT_TRUE(received == reference_frame(data));
}

// Started with stdout and stderr closed, the files would take descriptors 1 and 2 and the
// refusal message would land inside the very file it protects.
TEST(Failures, ClosedOutputStreamsNeverCarryMessagesIntoFiles) {
  ScratchDirectory scratch;
  const Bytes data = lodrin_test::random_bytes(5000, 17);
  write_file(scratch.path("in"), data);
  lodrin_test::ChildOptions closed;
  closed.close_output_streams = true;

  const Outcome refused = run({lodrin, scratch.path("in"), scratch.path("in")}, closed);
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(read_file(scratch.path("in")), data);

  const Outcome sent = run({lodrin, scratch.path("in"), scratch.path("device")}, closed);
  EXPECT_EQ(sent.exit_status, 0);
  EXPECT_EQ(read_file(scratch.path("device")), reference_frame(data));
}

// With standard error alone closed, the device would take descriptor 2 when the input is
// the caller's own standard input (read through a duplicate), and the warning about the
// terminal's cooked settings, meant for a person, would go out inside the frame.
TEST(Failures, ClosedStandardErrorNeverCarriesAWarningIntoTheFrame) {
  ScratchDirectory scratch;
  Bytes data = lodrin_test::random_bytes(3000, 23);
  // No newline, which onlcr would change: the frame itself must arrive exact.
  std::replace(data.begin(), data.end(), static_cast<unsigned char>('\n'), static_cast<unsigned char>('N'));
  write_file(scratch.path("in"), data);
  PseudoTerminal terminal;  // cooked: output processing and echo on, which lodrin warns about
  const int input = ::open(scratch.path("in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  lodrin_test::ChildOptions options;
  options.close_standard_error = true;
  options.standard_input = input;

  lodrin_test::Child child({lodrin, "/dev/stdin", terminal.device_path()}, options);
  const Bytes received = terminal.read(reference_frame(data).size());
  const Outcome outcome = child.wait();
  ::close(input);
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_TRUE(received == reference_frame(data));
  EXPECT_EQ(terminal.read_available(), "");
  EXPECT_EQ(read_file(scratch.path("in")), data);
}

// Where the sender lock is a file in /tmp (macOS, the BSDs, the portable build), it goes
// with the run that held it: one for every file and port ever written would pile up.
TEST(SenderLock, LeavesNoLockFileBehind) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), {0x41, 0xFF});
  PseudoTerminal port;
  port.set_raw();
  write_file(scratch.path("device"), {});
  struct stat file {};
  struct stat node {};
  ASSERT_EQ(::stat(scratch.path("device").c_str(), &file), 0);
  ASSERT_EQ(::stat(port.device_path().c_str(), &node), 0);
  char file_lock[128];
  char port_lock[128];
  std::snprintf(file_lock, sizeof file_lock, "/tmp/lodrin-sender-file-%llx-%llx.lock",
                static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino));
  std::snprintf(port_lock, sizeof port_lock, "/tmp/lodrin-sender-device-%llx.lock",
                static_cast<unsigned long long>(node.st_rdev));

  expect_outcome(run({lodrin, scratch.path("in"), scratch.path("device")}), 0, "");
  lodrin_test::Child child({lodrin, scratch.path("in"), port.device_path()});
  port.read(reference_frame({0x41, 0xFF}).size());
  expect_outcome(child.wait(), 0, "");
  EXPECT_FALSE(file_exists(file_lock)) << file_lock;
  EXPECT_FALSE(file_exists(port_lock)) << port_lock;
}

TEST(PseudoTerminalDevice, ReceivesTheExactFrameThroughBlockingWrites) {
  ScratchDirectory scratch;
  // Far more than a terminal buffers, with markers throughout.
  const Bytes data = lodrin_test::random_bytes(256 * 1024, 11);
  write_file(scratch.path("in"), data);
  PseudoTerminal terminal;
  terminal.set_raw();
  const Bytes expected = reference_frame(data);

  lodrin_test::Child child({lodrin, scratch.path("in"), terminal.device_path()});
  // Not reading yet fills the terminal's buffer, so that the writer has to wait for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Bytes received = terminal.read(expected.size());
  expect_outcome(child.wait(), 0, "");
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  // And as the board's own decoder reads it.
  Bytes decoded(data.size());
  lodrin_receiver receiver;
  lodrin_receiver_init(&receiver, decoded.data(), decoded.size());
  std::size_t used = 0;
  EXPECT_EQ(lodrin_receiver_push_block(&receiver, received.data(), received.size(), &used), LODRIN_RECEIVER_FRAME);
  EXPECT_EQ(used, received.size());
  EXPECT_TRUE(decoded == data);
}

TEST(PseudoTerminalDevice, FarEndClosedMidTransferFailsWithoutHanging) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), lodrin_test::random_bytes(4 * 1024 * 1024, 13));
  PseudoTerminal terminal;
  terminal.set_raw();

  lodrin_test::Child child({lodrin, scratch.path("in"), terminal.device_path()});
  const Bytes received = terminal.read(1000);
  ASSERT_EQ(received.size(), 1000u);
  terminal.close_controller();
  expect_outcome(child.wait(std::chrono::seconds(30)), 2,
                 "lodrin: " + terminal.device_path() +
                     ": Input/output error\nlodrin: hint: the other end of the line has closed\n");
}

// A receiver that never reads: the write blocks on a full terminal, and the run must end
// all the same, once the line has not moved for the closing wait (30 s where the terminal
// cannot say), with a count that matches what the far end can still read. One test per
// input, so that ctest runs the two waits side by side.
void expect_stall_tells_the_truth(const std::string& command, const Bytes& data, bool rest_unknown,
                                  PseudoTerminal& terminal, const std::string& device_name = "") {
  const Outcome outcome = run({"/bin/sh", "-c", command});
  const Bytes received = terminal.read(reference_frame(data).size());
  const Bytes frame = reference_frame(data);
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(received.size() < frame.size() && std::equal(received.begin(), received.end(), frame.begin()));
  const std::string not_sent = std::to_string(frame.size() - received.size());
  const std::string prefix = "lodrin: " + (device_name.empty() ? terminal.device_path() : device_name) + ": ";
  if (rest_unknown) {
    // From a pipe, only what was read can be counted.
    const std::string middle = " bytes of the frame, and whatever the input still held, were not sent: the line did "
                               "not move for 30 s\n";
    ASSERT_EQ(outcome.standard_error.rfind(prefix, 0), 0u) << outcome.standard_error;
    const std::size_t count_end = outcome.standard_error.find(' ', prefix.size());
    EXPECT_EQ(outcome.standard_error.substr(count_end), middle);
    EXPECT_LE(std::stoull(outcome.standard_error.substr(prefix.size())), frame.size() - received.size());
  } else {
    EXPECT_EQ(outcome.standard_error, prefix + not_sent + " bytes of the frame were not sent: the line did not move for 30 s\n");
  }
}

// A megabyte of random bytes in a file, and a raw terminal that nobody reads.
struct UnreadTerminal {
  explicit UnreadTerminal(unsigned seed) : data(lodrin_test::random_bytes(1 << 20, seed)) {
    write_file(input(), data);
    terminal.set_raw();
  }
  std::string input() const { return scratch.path("in"); }

  ScratchDirectory scratch;
  Bytes data;
  PseudoTerminal terminal;
};

TEST(StalledLine, WriteThatNeverEndsFailsWithTheCountFromAFile) {
  UnreadTerminal line(29);
  expect_stall_tells_the_truth("exec " + lodrin + " " + line.input() + " " + line.terminal.device_path(), line.data,
                               false, line.terminal);
}

TEST(StalledLine, WriteThatNeverEndsFailsWithWhatIsKnownFromAPipe) {
  UnreadTerminal line(31);
  expect_stall_tells_the_truth("cat " + line.input() + " | " + lodrin + " /dev/stdin " + line.terminal.device_path(),
                               line.data, true, line.terminal);
}

// The caller's own descriptor, made non-blocking by the caller: lodrin keeps its flags and
// waits in poll instead, and that wait must end with each turn too, or the line is never
// looked at again and the run never ends.
TEST(StalledLine, WriteThatNeverEndsFailsOnTheCallersNonBlockingPort) {
  UnreadTerminal line(37);
  const std::string open_non_blocking =
      "import os, sys; number = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY); "
      "os.dup2(number, 3); os.set_inheritable(3, True); os.execv(sys.argv[2], sys.argv[2:])";
  expect_stall_tells_the_truth("exec python3 -c '" + open_non_blocking + "' " + line.terminal.device_path() + " " +
                                   lodrin + " " + line.input() + " /dev/fd/3",
                               line.data, false, line.terminal, "/dev/fd/3");
}

// A cooked terminal turns every newline into CR LF, and echoes what comes back; lodrin
// sends the frame all the same, but says so once, with the fix. The raw terminals of the
// tests above stay silent.
TEST(PseudoTerminalDevice, CookedLineGetsOneWarning) {
  ScratchDirectory scratch;
  const Bytes data = {0x41, 0x0A, 0xFF, 0x0A};
  write_file(scratch.path("in"), data);
  PseudoTerminal terminal;

  lodrin_test::Child child({lodrin, scratch.path("in"), terminal.device_path()});
  const Bytes received = terminal.read(reference_frame(data).size() + 2);
  expect_outcome(child.wait(), 0,
                 "lodrin: warning: " + terminal.device_path() +
                     ": output processing will change bytes (onlcr) and echo is on, so what the device sends back "
                     "is mixed into the frame; fix with: stty -F " +
                     terminal.device_path() + " raw -echo\n");
  EXPECT_EQ(received, (Bytes{0xFF, 0x41, 0x0D, 0x0A, 0xFF, 0xFF, 0x0D, 0x0A, 0xFF, 0x23}));
}

// onocr drops a carriage return at column 0: the frame arrives a byte short, and the
// warning says why.
TEST(PseudoTerminalDevice, DroppedCarriageReturnIsNamed) {
  ScratchDirectory scratch;
  const Bytes data = {0x0D, 0x41, 0x0D, 0x0A, 0x0D, 0x42};
  write_file(scratch.path("in"), data);
  PseudoTerminal terminal;
  terminal.set_raw();
  terminal.set_output_flags(OPOST | ONOCR);

  lodrin_test::Child child({lodrin, scratch.path("in"), terminal.device_path()});
  // The carriage return after the newline is at column 0.
  const Bytes received = terminal.read(reference_frame(data).size() - 1);
  expect_outcome(child.wait(), 0,
                 "lodrin: warning: " + terminal.device_path() +
                     ": output processing will change bytes (onocr); fix with: stty -F " + terminal.device_path() +
                     " raw -echo\n");
  EXPECT_EQ(received, (Bytes{0xFF, 0x0D, 0x41, 0x0D, 0x0A, 0x42, 0xFF, 0x23}));
  EXPECT_EQ(terminal.read_available(), "");
}

// A transfer of a few seconds to a slow receiver, with stderr on a terminal of its own.
class SlowTransfer : public ::testing::Test {
 protected:
  SlowTransfer() : data_(lodrin_test::random_bytes(256 * 1024, 19)) {
    write_file(scratch_.path("in"), data_);
    device_.set_raw();
  }

  // Reads the frame at about 80 KiB/s, which takes a few seconds.
  Bytes receive_slowly() {
    return device_.read(reference_frame(data_).size(), 4096, std::chrono::milliseconds(50));
  }

  // Options that put the child's stderr on `watcher`, a raw terminal of its own.
  static lodrin_test::ChildOptions stderr_on(PseudoTerminal& watcher) {
    watcher.set_raw();
    lodrin_test::ChildOptions options;
    options.standard_error = watcher.device_descriptor();
    return options;
  }

  ScratchDirectory scratch_;
  Bytes data_;
  PseudoTerminal device_;
};

TEST_F(SlowTransfer, ShowsProgressOnAnotherTerminal) {
  PseudoTerminal watcher;
  const lodrin_test::ChildOptions options = stderr_on(watcher);

  lodrin_test::Child child({lodrin, scratch_.path("in"), device_.device_path()}, options);
  const Bytes received = receive_slowly();
  const Outcome outcome = child.wait();
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_TRUE(received == reference_frame(data_));

  const std::string shown = watcher.read_available();
  EXPECT_NE(shown.find(" of 256.0 KiB ("), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  // The line moves within a block too, not only when a whole block has gone out.
  std::size_t redraws = 0;
  for (std::size_t at = shown.find("\rlodrin: "); at != std::string::npos; at = shown.find("\rlodrin: ", at + 1))
    ++redraws;
  EXPECT_GE(redraws, 5u) << shown;
  const std::string last_line = "\rlodrin: 256.0 KiB of 256.0 KiB (100%)";
  EXPECT_NE(shown.rfind(last_line), std::string::npos) << shown;
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), '\n') << "the line must be finished cleanly";
}

// Scripts and logs see exactly what they saw before: nothing, on success.
TEST_F(SlowTransfer, ShowsNothingWhenStderrIsAPipe) {
  int error_pipe[2];
  ASSERT_EQ(::pipe2(error_pipe, O_CLOEXEC), 0);
  lodrin_test::ChildOptions options;
  options.standard_error = error_pipe[1];

  lodrin_test::Child child({lodrin, scratch_.path("in"), device_.device_path()}, options);
  const Bytes received = receive_slowly();
  EXPECT_EQ(child.wait().exit_status, 0);
  ::close(error_pipe[1]);
  char buffer[256];
  EXPECT_EQ(::read(error_pipe[0], buffer, sizeof buffer), 0) << "stderr must stay empty";
  ::close(error_pipe[0]);
  EXPECT_TRUE(received == reference_frame(data_));
}

// Progress drawn on the device's own terminal would end up inside the frame.
TEST_F(SlowTransfer, ShowsNoProgressOnTheDeviceItself) {
  lodrin_test::ChildOptions options;
  options.standard_error = device_.device_descriptor();

  lodrin_test::Child child({lodrin, scratch_.path("in"), device_.device_path()}, options);
  const Bytes received = receive_slowly();
  EXPECT_EQ(child.wait().exit_status, 0);
  EXPECT_TRUE(received == reference_frame(data_));
}

}  // namespace

namespace {

using lodrin_test::PseudoTerminal;

// Runs lodrin with `terminal` as its controlling terminal and its stderr, in a process
// group of its own, as a shell with job control runs a job: in the foreground of the
// terminal, or in the background (`lodrin ... &`). Returns the pid of the session leader,
// which exits with lodrin's status.
pid_t start_as_job(const std::vector<std::string>& argv, const std::string& terminal, bool foreground) {
  const pid_t leader = ::fork();
  if (leader != 0) return leader;
  ::setsid();
  const int controlling = ::open(terminal.c_str(), O_RDWR);  // the session's first terminal: its controlling one
  const pid_t job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    ::dup2(controlling, 2);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::setpgid(job, job);
  if (foreground) ::tcsetpgrp(controlling, job);
  int status = 0;
  ::waitpid(job, &status, 0);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}

// A background job that draws its line writes over the shell's prompt.
TEST_F(SlowTransfer, DrawsOnlyInTheForegroundOfItsTerminal) {
  for (const bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    PseudoTerminal watcher;
    watcher.set_raw();
    const pid_t leader = start_as_job({lodrin, scratch_.path("in"), device_.device_path()}, watcher.device_path(),
                                      foreground);
    const Bytes received = receive_slowly();
    int status = -1;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(received == reference_frame(data_));
    const std::string shown = watcher.read_available();
    if (foreground)
      EXPECT_NE(shown.find("\rlodrin: 256.0 KiB of 256.0 KiB (100%)"), std::string::npos) << shown;
    else
      EXPECT_EQ(shown, "");
  }
}

// Ctrl-C or kill in the middle: the line ends before the prompt comes back, and the
// status still tells the shell that the signal ended lodrin.
TEST_F(SlowTransfer, InterruptEndsTheLineAndStillKills) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    PseudoTerminal watcher;
    const lodrin_test::ChildOptions options = stderr_on(watcher);
    lodrin_test::Child child({lodrin, scratch_.path("in"), device_.device_path()}, options);
    device_.read(100 * 1024, 4096, std::chrono::milliseconds(50));  // over a second: the line is drawn
    child.send_signal(signal_number);
    const Outcome outcome = child.wait();
    EXPECT_EQ(outcome.signal, signal_number);
    const std::string shown = watcher.read_available();
    ASSERT_NE(shown.find("\rlodrin: "), std::string::npos) << shown;
    EXPECT_EQ(shown.back(), '\n') << shown;
    device_.read_available();  // what is left of this run's frame
  }
}

// After a failure, the last line shows what went out, not what the last whole block held.
TEST_F(SlowTransfer, FailureLeavesTheLineAtTheBytesThatWentOut) {
  PseudoTerminal watcher;
  const lodrin_test::ChildOptions options = stderr_on(watcher);
  lodrin_test::Child child({lodrin, scratch_.path("in"), device_.device_path()}, options);
  const Bytes received = device_.read(100 * 1024, 4096, std::chrono::milliseconds(50));  // over a second
  device_.close_controller();
  EXPECT_EQ(child.wait().exit_status, 2);
  const std::string shown = watcher.read_available();
  const std::size_t last = shown.rfind("\rlodrin: ");
  ASSERT_NE(last, std::string::npos) << shown;
  EXPECT_NE(shown.compare(last, 12, "\rlodrin: 0 B"), 0) << shown.substr(last);
  EXPECT_GE(received.size(), 100u * 1024);
}

}  // namespace
