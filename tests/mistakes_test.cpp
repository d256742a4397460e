// The paths people take by mistake, run the way they take them: shell redirections,
// arguments swapped, a glob, a mistyped port, two senders at once, a reader that leaves.
// On each, no file may lose its contents for nothing and no failure may pass for success.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame_reference.h"
#include "process.h"
#include "pseudo_terminal.h"

namespace {

using lodrin_test::Bytes;
using lodrin_test::joined;
using lodrin_test::Outcome;
using lodrin_test::PseudoTerminal;
using lodrin_test::ScratchDirectory;
using lodrin_test::file_exists;
using lodrin_test::read_file;
using lodrin_test::reference_frame;
using lodrin_test::run;
using lodrin_test::write_file;

const std::string lodrin = LODRIN_PATH;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The first line of a message; a missing port's hint that follows lists this machine's ports.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// Runs a POSIX shell script in `directory`, with lodrin as "$L".
Outcome run_script(const std::string& directory, const std::string& script) {
  return run({"/bin/sh", "-c", "L=\"$0\"; cd \"$1\" || exit 99; " + script, lodrin, directory});
}

// Names such as /dev/stdout mean the caller's own descriptor: its position, its append
// mode and its being closed all count, and the file behind it is never emptied.
TEST(StreamNames, AreTheCallersOwnDescriptors) {
  struct Case {
    const char* script;
    int exit_status;
    const char* standard_error;
    const char* result_file;
    Bytes result;  // what result_file holds afterwards; "f" holds 41 FF 42 throughout
  };
  const Bytes data = {0x41, 0xFF, 0x42};
  const Bytes frame = reference_frame(data);
  const Case cases[] = {
      {"echo log > log; \"$L\" f /dev/stdout >> log", 0, "", "log", joined(bytes_of("log\n"), frame)},
      {"{ \"$L\" f /dev/stdout; echo \"status $?\"; } > out", 0, "", "out", joined(frame, bytes_of("status 0\n"))},
      {"echo log > log; exec 3>>log; \"$L\" f /dev/fd/3", 0, "", "log", joined(bytes_of("log\n"), frame)},
      {"echo log > log; exec 3>>log; \"$L\" f /proc/self/fd/3", 0, "", "log", joined(bytes_of("log\n"), frame)},
      {"printf 'header\\nBODY' > in; { IFS= read -r header; \"$L\" /dev/stdin out; } < in", 0, "", "out",
       reference_frame(bytes_of("BODY"))},
      {"\"$L\" /dev/stdin out <&-; status=$?; test -e out && exit 98; exit $status", 2, "lodrin: /dev/stdin: Bad file descriptor\n", "f", data},
      {"\"$L\" f /dev/stdout >&-", 2, "lodrin: /dev/stdout: Bad file descriptor\n", "f", data},
      // Descriptor 3 is closed, so lodrin's own input lands on it: that is not the caller's.
      {"exec 3>&-; \"$L\" f /dev/fd/3", 2, "lodrin: /dev/fd/3: Bad file descriptor\n", "f", data},
      {"\"$L\" f /dev/stdout >> f", 2, "lodrin: /dev/stdout: input file is output file\n", "f", data},
      {"\"$L\" /dev/stdin f < f", 2, "lodrin: f: input file is output file\n", "f", data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ScratchDirectory scratch;
    write_file(scratch.path("f"), data);
    const Outcome outcome = run_script(scratch.path(""), c.script);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.standard_error, c.standard_error);
    EXPECT_EQ(read_file(scratch.path(c.result_file)), c.result);
  }
}

// A socket is no serial line: what its peer has not read yet is not a queue to wait for.
TEST(StreamNames, SocketAsStandardOutputIsNotWaitedFor) {
  ScratchDirectory scratch;
  const Bytes data = {0x41, 0xFF};
  write_file(scratch.path("f"), data);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  lodrin_test::ChildOptions options;
  options.standard_output = sockets[0];
  // The peer reads only after lodrin has ended.
  const Outcome outcome = run({lodrin, scratch.path("f"), "/dev/stdout"}, options);
  ::close(sockets[0]);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.standard_error, "");
  Bytes received(64);
  const ssize_t count = ::read(sockets[1], received.data(), received.size());
  ::close(sockets[1]);
  received.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  EXPECT_EQ(received, reference_frame(data));
}

// However the path is spelled, a missing name in the device directory means a port that
// is not there, and must never become a regular file that swallows the frame.
TEST(MissingPort, IsNeverCreatedHoweverItIsSpelled) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), {0x41});
  const std::string name = "lodrin-test-port-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(("/dev/" + name).c_str(), scratch.path("myport").c_str()), 0);
  struct Case {
    std::string directory;
    std::string device;
  };
  const Case cases[] = {
      {"/", "//dev/" + name},
      {"/", "/./dev/" + name},
      {"/", "/dev/shm/../" + name},
      {"/dev", name},
      {scratch.path(""), "myport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const Outcome outcome = run_script(c.directory, "\"$L\" " + scratch.path("in") + " '" + c.device + "'");
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(first_line(outcome.standard_error), "lodrin: " + c.device + ": No such file or directory\n");
    EXPECT_FALSE(file_exists("/dev/" + name));
    ::unlink(("/dev/" + name).c_str());
  }
}

// The same device file system mounted elsewhere is still the device directory.
TEST(MissingPort, IsNotCreatedThroughABindMountOfTheDeviceDirectory) {
  // Not in a scratch directory: removing that recursively with /dev mounted in it would
  // remove device nodes.
  const std::string mount_point = "/tmp/lodrin-test-devices-" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
  if (::mount("/dev", mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ::rmdir(mount_point.c_str());
    GTEST_SKIP() << "cannot bind-mount /dev here (needs root and mount rights)";
  }
  ScratchDirectory scratch;
  write_file(scratch.path("in"), {0x41});
  const std::string name = "lodrin-test-port-" + std::to_string(::getpid());
  const std::string device = mount_point + "/" + name;
  const Outcome outcome = run({lodrin, scratch.path("in"), device});
  const bool created = file_exists(device);
  ::unlink(device.c_str());
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ::rmdir(mount_point.c_str());
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(first_line(outcome.standard_error), "lodrin: " + device + ": No such file or directory\n");
  EXPECT_FALSE(created);
}

// Outside the device directory, and in /dev/shm, a missing path is a file to create,
// also at the end of a dangling link.
TEST(MissingPort, FilesAreStillCreatedElsewhere) {
  ScratchDirectory scratch;
  const Bytes data = {0x23, 0xFF};
  write_file(scratch.path("in"), data);
  const std::string in_shared_memory = "/dev/shm/lodrin-test-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(scratch.path("target").c_str(), scratch.path("link").c_str()), 0);
  const std::pair<std::string, std::string> cases[] = {
      {in_shared_memory, in_shared_memory},
      {"//dev/shm/./" + in_shared_memory.substr(9), in_shared_memory},
      {scratch.path("link"), scratch.path("target")},
  };
  for (const auto& [device, created] : cases) {
    SCOPED_TRACE(device);
    const Outcome outcome = run({lodrin, scratch.path("in"), device});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.standard_error, "");
    EXPECT_EQ(file_exists(created) ? read_file(created) : Bytes{}, reference_frame(data));
    ::unlink(created.c_str());
  }
}

// `lodrin /dev/ttyUSB0 firmware.bin` opens the port as the input, which then waits for
// data that never comes. Whoever stops it must find firmware.bin as it was.
TEST(SwappedArguments, InterruptedWaitLeavesTheFileIntact) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    ScratchDirectory scratch;
    const Bytes firmware = lodrin_test::random_bytes(10000, 31);
    write_file(scratch.path("firmware.bin"), firmware);
    PseudoTerminal port;

    lodrin_test::Child child({lodrin, port.device_path(), scratch.path("firmware.bin")});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.send_signal(signal_number);
    const Outcome outcome = child.wait();
    EXPECT_EQ(outcome.signal, signal_number);
    EXPECT_EQ(read_file(scratch.path("firmware.bin")), firmware);
  }
}

// A reader that leaves, or a file-size limit, is a failed write like any other: a
// message and status 2, not a death by signal. No trap is set for the signals here.
TEST(WriteLimits, EndInAnOrdinaryFailure) {
  ScratchDirectory scratch;
  write_file(scratch.path("in"), lodrin_test::random_bytes(2000000, 47));
  const std::pair<const char*, const char*> cases[] = {
      // The shell keeps only the last status of a pipeline, so lodrin's is passed by file.
      {"{ \"$L\" in /dev/stdout; echo $? > status; } | head -c 10 >/dev/null; exit \"$(cat status)\"",
       "lodrin: /dev/stdout: Broken pipe\n"},
      {"mkfifo fifo; { head -c 10 fifo >/dev/null & }; \"$L\" in fifo", "lodrin: fifo: Broken pipe\n"},
      {"ulimit -f 100; \"$L\" in device", "lodrin: device: File too large\n"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(script);
    ::unlink(scratch.path("fifo").c_str());
    const Outcome outcome = run_script(scratch.path(""), script);
    EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.standard_error, message);
  }
}

// `lodrin *.bin /dev/ttyUSB0` with app.bin and boot.bin in the folder: the glob makes
// boot.bin the device. More than two arguments with an existing file of some contents
// as the device is refused before anything is opened; otherwise the extra arguments are
// named in a warning and ignored.
TEST(ExtraArguments, AreNamedAndNeverCostAFile) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;  // after lodrin; "app.bin" holds 41 FF, "boot.bin" 42
    int exit_status;
    const char* standard_error;
    const char* device;
    Bytes device_holds;
  };
  const Bytes app = {0x41, 0xFF};
  const Bytes boot = {0x42};
  const Case cases[] = {
      {"glob before the port",
       {"app.bin", "boot.bin", "port"},
       2,
       "lodrin: boot.bin: not replaced, because 3 arguments were given where two are used (a pattern that matched "
       "several files?)\n",
       "boot.bin",
       boot},
      {"new device", {"app.bin", "new", "third", "fourth"}, 0,
       "lodrin: warning: extra arguments ignored: third fourth\n", "new", reference_frame(app)},
      {"empty file as device", {"app.bin", "empty", "x\ny"}, 0,
       "lodrin: warning: extra arguments ignored: $'x\\ny'\n", "empty", reference_frame(app)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    write_file(scratch.path("app.bin"), app);
    write_file(scratch.path("boot.bin"), boot);
    write_file(scratch.path("empty"), {});
    std::string script = "\"$L\"";
    for (const std::string& argument : c.arguments) script += " '" + argument + "'";
    const Outcome outcome = run_script(scratch.path(""), script);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.standard_error, c.standard_error);
    EXPECT_EQ(read_file(scratch.path(c.device)), c.device_holds);
    EXPECT_EQ(read_file(scratch.path("app.bin")), app);
    EXPECT_FALSE(file_exists(scratch.path("port")));
  }
}

}  // namespace
