// Runs unframe, the decoder as a program, the way the receiver's guide tells a firmware
// author to: on a frame lodrin stored in a file, and on lines that hold no frame, a broken
// one, or one too large. Checks stdout, stderr and the exit status exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_reference.h"
#include "process.h"

namespace {

using lodrin_test::Bytes;
using lodrin_test::joined;
using lodrin_test::Outcome;
using lodrin_test::ScratchDirectory;
using lodrin_test::read_file;
using lodrin_test::run;
using lodrin_test::write_file;

const std::string lodrin = LODRIN_PATH;
const std::string unframe = UNFRAME_PATH;

// unframe < input > output, as a shell would run it.
Outcome unframe_file(const std::string& input, const std::string& output) {
  // The paths travel as the shell's $0, $1 and $2, so spaces or quotes in them are not parsed as
  // script. With exec, unframe replaces the shell, and the exit status seen is its own.
  return run({"/bin/sh", "-c", "exec \"$0\" < \"$1\" > \"$2\"", unframe, input, output});
}

TEST(Unframe, ReadsBackWhatLodrinStoredInAFile) {
  // The rows cover both special bytes: 23 ends a frame only right after a lone FF, so it must
  // survive as the first data byte. In the all-marker row every byte is doubled, which makes a
  // frame of 1 + 600002 + 2 = 600005 bytes.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"41 FF 42", {0x41, 0xFF, 0x42}},
      {"starts with the end character", {0x23, 0x41}},
      {"random, several of lodrin's blocks", lodrin_test::random_bytes(1000003, 21)},
      {"all markers", Bytes(300001, 0xFF)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    ScratchDirectory scratch;
    write_file(scratch.path("firmware.bin"), data);
    ASSERT_EQ(run({lodrin, scratch.path("firmware.bin"), scratch.path("frame.bin")}).exit_status, 0);
    const Outcome outcome = unframe_file(scratch.path("frame.bin"), scratch.path("out"));
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.standard_error, "");
    EXPECT_TRUE(read_file(scratch.path("out")) == data);
  }
}

struct LineCase {
  const char* name;
  Bytes line;
  // 0 when a frame was decoded, 1 when the input ended without a complete one, 2 for an error.
  int exit_status;
  std::string standard_error;
  // Compared in the failing rows too, so data read before a cut or a framing error must not reach
  // the output.
  Bytes output;
};

TEST(Unframe, SaysWhatTheLineHeld) {
  const Bytes boot = {'b', 'o', 'o', 't', '\r', '\n'};
  const std::string framing_error =
      "unframe: framing error: a marker byte FF followed by a byte other than FF or 23, at input byte ";
  // The offset in the last row counts from 1 and names the byte after the marker: six bytes of
  // boot text, then FF, 41, FF at 7 to 9, and the offending 42 at 10.
  const LineCase cases[] = {
      {"noise before the frame is skipped", joined(boot, lodrin_test::reference_frame({0x41})), 0, "", {0x41}},
      {"only the first frame is written", joined(lodrin_test::reference_frame({1}), lodrin_test::reference_frame({2})), 0,
       "", {1}},
      {"nothing at all", {}, 1, "", {}},
      {"noise without a start byte", boot, 1, "", {}},
      {"a frame cut short", {0xFF, 0x41, 0x42}, 1, "", {}},
      {"a marker followed by data", joined(boot, Bytes{0xFF, 0x41, 0xFF, 0x42}), 2, framing_error + "10\n", {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    write_file(scratch.path("line"), c.line);
    const Outcome outcome = unframe_file(scratch.path("line"), scratch.path("out"));
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.standard_error, c.standard_error);
    EXPECT_EQ(read_file(scratch.path("out")), c.output);
  }
}

// 64 MiB is what unframe keeps: a frame of exactly that fits, one byte more does not.
TEST(Unframe, FrameLargerThanItsBufferIsAnErrorNotATruncatedFile) {
  // The limit applies to decoded data, not to the frame. The 5A filler is never doubled, so the
  // frame that fits is itself three bytes longer than this.
  constexpr std::size_t capacity = 64 * 1024 * 1024;
  ScratchDirectory scratch;
  // Both sizes share one directory. The shell truncates "out" before unframe starts, so an empty
  // file in the second round is that run's result and not a leftover.
  for (const std::size_t size : {capacity, capacity + 1}) {
    SCOPED_TRACE(size);
    write_file(scratch.path("firmware.bin"), Bytes(size, 0x5A));
    ASSERT_EQ(run({lodrin, scratch.path("firmware.bin"), scratch.path("frame.bin")}).exit_status, 0);
    const Outcome outcome = unframe_file(scratch.path("frame.bin"), scratch.path("out"));
    if (size == capacity) {
      EXPECT_EQ(outcome.exit_status, 0);
      EXPECT_EQ(outcome.standard_error, "");
      EXPECT_EQ(read_file(scratch.path("out")).size(), capacity);
    } else {
      EXPECT_EQ(outcome.exit_status, 2);
      // The message gives the full size, 67108864 + 1, so unframe has to go on counting data it
      // can no longer keep.
      EXPECT_EQ(outcome.standard_error,
                "unframe: the frame holds 67108865 bytes of data, more than the 64 MiB this program keeps\n");
      EXPECT_TRUE(read_file(scratch.path("out")).empty());
    }
  }
}

TEST(Unframe, OutputThatCannotBeWrittenIsAnError) {
  ScratchDirectory scratch;
  write_file(scratch.path("line"), lodrin_test::reference_frame({0x41}));
  // /dev/full opens normally but fails each write with ENOSPC, so the error has to come from
  // unframe and not from the shell's redirection. With one data byte, a program that buffers its
  // output meets the failure only when it flushes, and that late failure must be reported too.
  const Outcome outcome = unframe_file(scratch.path("line"), "/dev/full");
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.standard_error, "unframe: standard output: No space left on device\n");
}

}  // namespace
