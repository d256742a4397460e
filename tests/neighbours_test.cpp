// Runs lodrin beside the programs people keep on the same port: Debian's own terminal
// programs (tio, picocom, minicom), each in a terminal of its own, a second lodrin under
// another name or another user, and shells that keep the port open. Checks the frames at
// the far end, the statuses, stderr exactly, and that the monitor is still running.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "frame_reference.h"
#include "process.h"
#include "pseudo_terminal.h"

namespace {

using lodrin_test::Bytes;
using lodrin_test::joined;
using lodrin_test::Child;
using lodrin_test::Outcome;
using lodrin_test::PseudoTerminal;
using lodrin_test::ScratchDirectory;
using lodrin_test::reference_frame;
using lodrin_test::write_file;
using namespace std::chrono_literals;

const std::string lodrin = LODRIN_PATH;

bool is_installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// What a shell command prints on standard output.
std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, count);
  ::pclose(pipe);
  return text;
}

// A terminal program watching a port, in a tmux server of its own: tmux gives it the
// terminal it needs, and shows what it would show a person. The server's name carries
// this build's tag, so that the cleanup after the suite finds any server a killed test
// left behind (tests/cleanup_tmux.sh).
class Monitor {
 public:
  explicit Monitor(const std::string& command_line)
      : tmux_(std::string("tmux -L ") + LODRIN_TMUX_PREFIX + std::to_string(::getpid()) + "-" +
              std::to_string(++count_) + " -f /dev/null") {
    // The pane stays after its program ends, so that a refusal can still be read.
    std::system((tmux_ + " new-session -d -x 120 -y 40 '" + command_line + "' \\; set -g remain-on-exit on").c_str());
  }
  // The pane's program goes first: a program that outlives its terminal keeps the port.
  ~Monitor() {
    std::system((tmux_ + " list-panes -a -F '#{pane_pid}' 2>/dev/null | xargs -r kill -KILL 2>/dev/null; " + tmux_ +
                 " kill-server 2>/dev/null")
                    .c_str());
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  std::string screen() const { return output_of(tmux_ + " capture-pane -p 2>/dev/null"); }
  bool is_running() const { return output_of(tmux_ + " display-message -p '#{pane_dead}' 2>/dev/null") == "0\n"; }

  // Waits up to 10 s for `text` to appear on its screen.
  bool shows(const std::string& text) const {
    for (int tries = 0; tries < 100; ++tries) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  static inline int count_ = 0;
  std::string tmux_;
};

struct MonitorKind {
  const char* program;
  std::string (*command_line)(const std::string& port);
  const char* ready;  // what it shows once it has the port
  // It throws away what the port still holds when it starts (tcflush TCIOFLUSH), so that
  // what was queued before it came never arrives: no sender can prevent that.
  bool discards_queued_output;
};

// minicom is started without its modem initialisation, which would send an AT command
// into the board's line: that is how people use it on a board.
const MonitorKind monitor_kinds[] = {
    {"tio", [](const std::string& port) { return "tio " + port; }, "Connected", true},
    {"picocom", [](const std::string& port) { return "picocom " + port; }, "Terminal ready", false},
    {"minicom", [](const std::string& port) { return "minicom -o -D " + port; }, "Welcome to minicom", false},
};

std::optional<std::string> missing_programs() {
  for (const char* program : {"tmux", "tio", "picocom", "minicom"}) {
    if (!is_installed(program)) return std::string(program) + " is not installed (bash scripts/install-packages.sh installs it)";
  }
  return std::nullopt;
}

class Neighbours : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::optional<std::string> missing = missing_programs();
    if (missing) GTEST_SKIP() << *missing;
  }
  ScratchDirectory scratch_;
  std::string path(const std::string& name) const { return scratch_.path(name); }
};

bool ends_with(const Bytes& whole, const Bytes& tail) {
  return whole.size() >= tail.size() && std::equal(tail.begin(), tail.end(), whole.end() - static_cast<long>(tail.size()));
}

// Reads at the board's end until what arrived ends with `tail`, or a minute has passed
// (under an emulator, the runs before it take a while).
Bytes read_until_ends_with(PseudoTerminal& port, const Bytes& tail) {
  Bytes received;
  for (const auto give_up = std::chrono::steady_clock::now() + 60s;
       !ends_with(received, tail) && std::chrono::steady_clock::now() < give_up;) {
    const std::string more = port.read_available();
    received.insert(received.end(), more.begin(), more.end());
  }
  return received;
}

void expect_sent(const Outcome& outcome, const std::string& standard_error = "") {
  EXPECT_TRUE(outcome.exited) << "still waiting, or killed by signal " << outcome.signal;
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.standard_error, standard_error);
}

// The portable build takes the lock file that macOS and the BSDs use, which cannot say who
// holds it.
std::string waiting_message(const std::string& device, pid_t holder) {
#ifdef LODRIN_PORTABLE_POSIX
  (void)holder;
  return "lodrin: " + device + ": in use by another lodrin; waiting for it to finish\n";
#else
  return "lodrin: " + device + ": in use by another lodrin (pid " + std::to_string(holder) +
         "); waiting for it to finish\n";
#endif
}

// A terminal program that holds the port, and takes its own lock on it, neither holds
// lodrin up nor is locked out; what the board answers still reaches it.
TEST_F(Neighbours, MonitorHoldingThePortDoesNotHoldUpTheFrame) {
  const Bytes data = lodrin_test::random_bytes(200000, 61);
  write_file(path("firmware.bin"), data);
  for (const MonitorKind& kind : monitor_kinds) {
    SCOPED_TRACE(kind.program);
    PseudoTerminal port;
    port.set_raw();
    Monitor monitor(kind.command_line(port.device_path()));
    ASSERT_TRUE(monitor.shows(kind.ready)) << monitor.screen();

    Child sender({lodrin, path("firmware.bin"), port.device_path()});
    const Bytes received = port.read(reference_frame(data).size());
    expect_sent(sender.wait(20s));
    EXPECT_TRUE(received == reference_frame(data)) << received.size() << " bytes";

    port.type("board answers OK\r\n");
    EXPECT_TRUE(monitor.shows("board answers OK")) << monitor.screen();
    EXPECT_TRUE(monitor.is_running()) << monitor.screen();
  }
}

// lodrin in a terminal of its own, sending to a port whose far end never reads: long before
// the stall limit, the progress line says that the line stands still and counts the
// seconds, while the write waits.
TEST_F(Neighbours, ProgressLineTellsOfALineThatStandsStill) {
  write_file(path("firmware.bin"), lodrin_test::random_bytes(1024 * 1024, 71));
  PseudoTerminal port;
  port.set_raw();
  Monitor terminal(lodrin + " " + path("firmware.bin") + " " + port.device_path());
  EXPECT_TRUE(terminal.shows("the line has not moved for 3 s")) << terminal.screen();
  EXPECT_TRUE(terminal.shows("the line has not moved for 6 s")) << terminal.screen();
  EXPECT_TRUE(terminal.is_running()) << terminal.screen();
  const std::string screen = terminal.screen();
  EXPECT_EQ(screen.rfind("lodrin: ", 0), 0u) << screen;
  EXPECT_NE(screen.find(" of 1.0 MiB ("), std::string::npos) << screen;
  EXPECT_EQ(screen.find("/s"), std::string::npos) << "no rate for a line that stands still: " << screen;
}

// The other way round: a terminal program started while lodrin sends opens the port as
// usual, and the frame still arrives whole.
TEST_F(Neighbours, MonitorStartedMidTransferOpensThePort) {
  const Bytes data = lodrin_test::random_bytes(300000, 67);
  write_file(path("firmware.bin"), data);
  for (const MonitorKind& kind : monitor_kinds) {
    SCOPED_TRACE(kind.program);
    PseudoTerminal port;
    port.set_raw();
    Child sender({lodrin, path("firmware.bin"), port.device_path()});
    // The board does not read yet, so lodrin is still sending when the monitor starts.
    std::this_thread::sleep_for(300ms);
    Monitor monitor(kind.command_line(port.device_path()));
    std::this_thread::sleep_for(300ms);
    const Bytes received = port.read(reference_frame(data).size());
    expect_sent(sender.wait(20s));
    if (!kind.discards_queued_output) {
      EXPECT_TRUE(received == reference_frame(data)) << received.size() << " bytes";
    }
    EXPECT_TRUE(monitor.shows(kind.ready)) << monitor.screen();
    EXPECT_TRUE(monitor.is_running()) << monitor.screen();
  }
}

struct OtherName {
  const char* name;
  // Makes another name for `port` in `directory`; returns it, or nothing where it cannot.
  std::function<std::optional<std::string>(const std::string& port, const std::string& directory)> make;
};

// Two lodrins on one device, under one name or two, beside a monitor: the second waits,
// says for which lodrin, and the board receives two whole frames, one after the other.
TEST_F(Neighbours, SecondSenderWaitsForTheFirstUnderAnyName) {
  const OtherName names[] = {
      {"the same name", [](const std::string& port, const std::string&) { return port; }},
      {"a symbolic link, as in /dev/serial/by-id",
       [](const std::string& port, const std::string& directory) -> std::optional<std::string> {
         const std::string link = directory + "/usb-Board_1234-if00-port0";
         if (::symlink(port.c_str(), link.c_str()) != 0) return std::nullopt;
         return link;
       }},
  };
  const Bytes first = lodrin_test::random_bytes(300000, 71);
  const Bytes second = lodrin_test::random_bytes(300000, 73);
  write_file(path("first"), first);
  write_file(path("second"), second);
  for (const OtherName& other : names) {
    SCOPED_TRACE(other.name);
    ScratchDirectory directory;
    PseudoTerminal port;
    port.set_raw();
    const std::optional<std::string> second_name = other.make(port.device_path(), directory.path(""));
    ASSERT_TRUE(second_name) << std::strerror(errno);
    Monitor monitor("tio " + port.device_path());
    ASSERT_TRUE(monitor.shows("Connected")) << monitor.screen();

    Child first_sender({lodrin, path("first"), port.device_path()});
    std::this_thread::sleep_for(200ms);
    Child second_sender({lodrin, path("second"), *second_name});
    // Not reading yet keeps the first one sending while the second starts.
    std::this_thread::sleep_for(300ms);
    const Bytes expected = joined(reference_frame(first), reference_frame(second));
    const Bytes received = port.read(expected.size());
    const pid_t first_pid = first_sender.pid();
    expect_sent(first_sender.wait(20s));
    expect_sent(second_sender.wait(20s), waiting_message(*second_name, first_pid));
    EXPECT_TRUE(received == expected) << received.size() << " bytes";
    EXPECT_TRUE(monitor.is_running()) << monitor.screen();
  }
}

// The lock follows the device's identity, not its name: a second device node with the same
// device number (a pseudo-terminal has no second node, so /dev/null's number stands in),
// and a regular file under a hard link. The first run is held up by an input that the
// test feeds, so that the second surely starts while the first holds the device.
TEST_F(Neighbours, LockFollowsTheDeviceNumberAndTheFileIdentity) {
  struct Case {
    const char* name;
    std::string first_name;
    std::function<bool(const std::string& second_name)> make;
  };
  const std::string node = path("ttyUSB7");
  const std::string file = path("frame.bin");
  const Case cases[] = {
      {"a second node with the same device number", "/dev/null",
       [](const std::string& name) { return ::mknod(name.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
      {"a file under a hard link", file,
       [&file](const std::string& name) {
         write_file(file, {});
         return ::link(file.c_str(), name.c_str()) == 0;
       }},
  };
  const Bytes first = lodrin_test::random_bytes(1000, 101);
  const Bytes second = lodrin_test::random_bytes(1000, 103);
  write_file(path("second"), second);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string second_name = path("second-name");
    ::unlink(second_name.c_str());
    if (!c.make(second_name)) {
      if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root: " << std::strerror(errno);
      FAIL() << std::strerror(errno);
    }
    const std::string fifo = path("first.fifo");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child first_sender({lodrin, fifo, c.first_name});
    // Close-on-exec, so that the second lodrin does not keep the first one's input open.
    FILE* feed = std::fopen(fifo.c_str(), "we");  // waits for lodrin to open it
    ASSERT_NE(feed, nullptr);
    std::this_thread::sleep_for(200ms);
    Child second_sender({lodrin, path("second"), second_name});
    std::this_thread::sleep_for(300ms);
    std::fwrite(first.data(), 1, first.size(), feed);
    std::fclose(feed);
    const pid_t first_pid = first_sender.pid();
    expect_sent(first_sender.wait(20s));
    expect_sent(second_sender.wait(20s), waiting_message(second_name, first_pid));
    // The second replaced the file only once the first had finished with it.
    if (c.first_name == file) {
      EXPECT_TRUE(lodrin_test::read_file(file) == reference_frame(second));
    }
  }
}

// Users do not share a lock file's permissions here: root and nobody on a port open to
// both wait for each other, whichever comes first.
TEST_F(Neighbours, SendersOfDifferentUsersWaitForEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a second user's lodrin needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this machine has no user nobody";
  // Where nobody can reach them: the build tree may sit in a private home directory.
  ASSERT_EQ(::chmod(path("").c_str(), 0755), 0);
  lodrin_test::copy_lodrin_to(path(""));
  const Bytes first = lodrin_test::random_bytes(300000, 79);
  const Bytes second = lodrin_test::random_bytes(300000, 83);
  write_file(path("first"), first);
  write_file(path("second"), second);
  ASSERT_EQ(::chmod(path("first").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(path("second").c_str(), 0644), 0);
  lodrin_test::ChildOptions as_nobody;
  as_nobody.user_id = static_cast<int>(nobody->pw_uid);
  as_nobody.group_id = static_cast<int>(nobody->pw_gid);

  for (const bool root_first : {true, false}) {
    SCOPED_TRACE(root_first ? "root first" : "nobody first");
    PseudoTerminal port;
    port.set_raw();
    ASSERT_EQ(::chmod(port.device_path().c_str(), 0666), 0);
    const lodrin_test::ChildOptions first_user = root_first ? lodrin_test::ChildOptions{} : as_nobody;
    const lodrin_test::ChildOptions second_user = root_first ? as_nobody : lodrin_test::ChildOptions{};
    Child first_sender({path("lodrin"), path("first"), port.device_path()}, first_user);
    std::this_thread::sleep_for(200ms);
    Child second_sender({path("lodrin"), path("second"), port.device_path()}, second_user);
    std::this_thread::sleep_for(300ms);
    const Bytes expected = joined(reference_frame(first), reference_frame(second));
    const Bytes received = port.read(expected.size());
    const pid_t first_pid = first_sender.pid();
    expect_sent(first_sender.wait(20s));
    expect_sent(second_sender.wait(20s), waiting_message(port.device_path(), first_pid));
    EXPECT_TRUE(received == expected) << received.size() << " bytes";
  }
}

struct KeptDescriptorCase {
  const char* name;
  // Run by sh with $1 lodrin, $2 the port, $3 and $4 the two files; the frame of $4 must
  // arrive last, and at once.
  const char* script;
};

// The lock belongs to the run, not to the open file: a descriptor the shell keeps on the
// port, or a run killed outright, leaves nothing that holds up the next run.
TEST_F(Neighbours, LockNeverOutlivesTheRun) {
  const KeptDescriptorCase cases[] = {
      {"the shell keeps the descriptor lodrin sent through",
       "exec 3>\"$2\"; \"$1\" \"$3\" /dev/fd/3 && \"$1\" \"$4\" \"$2\""},
      {"standard output on the port", "{ \"$1\" \"$3\" /dev/stdout && \"$1\" \"$4\" \"$2\"; } > \"$2\""},
      {"a run through a kept descriptor killed outright",
       "exec 3>\"$2\"; \"$1\" \"$3\" /dev/fd/3 & sleep 0.5; kill -9 $!; wait; \"$1\" \"$4\" \"$2\""},
  };
  // Far more than the terminal holds, so that the run to be killed is still sending.
  write_file(path("a"), lodrin_test::random_bytes(512 * 1024, 89));
  const Bytes last = lodrin_test::random_bytes(1000, 97);
  write_file(path("b"), last);
  for (const KeptDescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal port;
    port.set_raw();
    Monitor monitor("tio " + port.device_path());
    ASSERT_TRUE(monitor.shows("Connected")) << monitor.screen();
    Child shell({"/bin/sh", "-c", c.script, "sh", lodrin, port.device_path(), path("a"), path("b")});
    std::this_thread::sleep_for(1s);
    const Bytes received = read_until_ends_with(port, reference_frame(last));
    expect_sent(shell.wait(60s));
    EXPECT_TRUE(ends_with(received, reference_frame(last))) << received.size() << " bytes";
    EXPECT_TRUE(monitor.is_running()) << monitor.screen();
  }
}

// A port another program holds for itself (TIOCEXCL, as ModemManager does while it probes)
// refuses everyone but root. The holder here is root's, which nobody cannot see, so the
// hint says only what is known.
TEST_F(Neighbours, PortHeldExclusivelyIsBusy) {
  if (::geteuid() != 0) GTEST_SKIP() << "root passes TIOCEXCL, so the refused sender must be another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this machine has no user nobody";
  ASSERT_EQ(::chmod(path("").c_str(), 0755), 0);
  lodrin_test::copy_lodrin_to(path(""));
  write_file(path("in"), {0x41});
  ASSERT_EQ(::chmod(path("in").c_str(), 0644), 0);
  PseudoTerminal port;
  port.set_raw();
  ASSERT_EQ(::chmod(port.device_path().c_str(), 0666), 0);
  ASSERT_EQ(::ioctl(port.device_descriptor(), TIOCEXCL), 0);
  lodrin_test::ChildOptions as_nobody;
  as_nobody.user_id = static_cast<int>(nobody->pw_uid);
  as_nobody.group_id = static_cast<int>(nobody->pw_gid);
  const Outcome outcome = lodrin_test::run({path("lodrin"), path("in"), port.device_path()}, as_nobody);
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.standard_error, "lodrin: " + port.device_path() +
                                        ": Device or resource busy\nlodrin: hint: another program holds the port\n");
}

}  // namespace
