// Runs lodrin-proof as a firmware author would, on real files: the mark and the proof it
// adds, a proven image it leaves alone, an image proven without the mark, the output written
// over the input, and each failure with its message, its
// status and no half-written image left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lodrin_proof.h"
#include "process.h"

namespace {

using lodrin_test::Bytes;
using lodrin_test::joined;
using lodrin_test::Outcome;
using lodrin_test::ScratchDirectory;
using lodrin_test::read_file;
using lodrin_test::run;
using lodrin_test::write_file;

const std::string proof_program = PROOF_PATH;

// The proof, written out from the format rather than through the program's own code path.
Bytes with_trailer(const Bytes& image, std::uint32_t crc) {
  const auto length = std::uint32_t(image.size());
  Bytes trailer;
  for (const std::uint32_t word : {length, crc})
    for (int shift = 0; shift < 32; shift += 8) trailer.push_back(static_cast<unsigned char>(word >> shift));
  for (const char mark : {'L', 'D', 'R', 'N'}) trailer.push_back(static_cast<unsigned char>(mark));
  return joined(image, trailer);
}

// The CRC itself is held to zlib's values in lodrin_proof_test.cpp.
std::uint32_t crc_of(const Bytes& bytes) {
  std::uint32_t running = LODRIN_CRC32_START;
  for (const unsigned char byte : bytes) running = lodrin_crc32_add(running, byte);
  return lodrin_crc32_end(running);
}

const Bytes new_image_mark = {'L', 'O', 'D', 'R', 'I', 'N', 0x00, 0x01};

Bytes proven(const Bytes& image, std::uint32_t crc) { return joined(new_image_mark, with_trailer(image, crc)); }

TEST(ProofCommand, PutsTheMarkBeforeAndLengthCrcAndMarkAfter) {
  const std::pair<Bytes, std::uint32_t> cases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xCBF43926u},
      {{0xFF}, 0xFF000000u},  // shorter than the mark
      {{'L', 'O', 'D', 'R', 'I', 'N', 0x00, 0x02}, 0x0D5F0FDBu},  // the mark's first seven bytes are not the mark
      {Bytes(4096, 0xFF), 0xF154670Au},
  };
  for (const auto& [image, crc] : cases) {
    SCOPED_TRACE(image.size());
    ScratchDirectory scratch;
    write_file(scratch.path("app.bin"), image);
    const Outcome outcome = run({proof_program, scratch.path("app.bin"), scratch.path("app.img")});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.standard_error, "");
    EXPECT_TRUE(read_file(scratch.path("app.img")) == proven(image, crc));
    EXPECT_TRUE(read_file(scratch.path("app.bin")) == image);
  }
}

TEST(ProofCommand, LeavesAProvenImageAsItIs) {
  ScratchDirectory scratch;
  const Bytes image = proven(lodrin_test::random_bytes(70001, 3), 0);  // a wrong CRC: not a proof
  write_file(scratch.path("app.bin"), image);
  ASSERT_EQ(run({proof_program, scratch.path("app.bin"), scratch.path("once.img")}).exit_status, 0);
  const Outcome twice = run({proof_program, scratch.path("once.img"), scratch.path("twice.img")});
  EXPECT_EQ(twice.exit_status, 0);
  EXPECT_EQ(twice.standard_error, "lodrin-proof: " + scratch.path("once.img") + ": already a proven image; written unchanged\n");
  EXPECT_TRUE(read_file(scratch.path("twice.img")) == read_file(scratch.path("once.img")));
  EXPECT_EQ(read_file(scratch.path("once.img")).size(), image.size() + LODRIN_PROOF_SIZE);
}

// An image an earlier lodrin-proof made: a bootloader answers NO_MARK to it, and proving it
// again is what the guide says to do.
TEST(ProofCommand, PutsTheMarkBeforeAnImageProvenWithoutIt) {
  ScratchDirectory scratch;
  const Bytes image = lodrin_test::random_bytes(5000, 6);
  const std::uint32_t crc = crc_of(image);
  write_file(scratch.path("old.img"), with_trailer(image, crc));
  const Outcome outcome = run({proof_program, scratch.path("old.img"), scratch.path("new.img")});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.standard_error,
            "lodrin-proof: " + scratch.path("old.img") +
                ": proven without the new-image mark; the mark put before it\n");
  EXPECT_TRUE(read_file(scratch.path("new.img")) == proven(image, crc));
}

TEST(ProofCommand, WritesOverItsInputThroughANewFile) {
  ScratchDirectory scratch;
  const Bytes image = lodrin_test::random_bytes(1000, 4);
  write_file(scratch.path("app.bin"), image);
  ASSERT_EQ(link(scratch.path("app.bin").c_str(), scratch.path("second name").c_str()), 0);
  const Outcome outcome = run({proof_program, scratch.path("app.bin"), scratch.path("app.bin")});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_TRUE(read_file(scratch.path("app.bin")) == proven(image, crc_of(image)));
  EXPECT_TRUE(read_file(scratch.path("second name")) == image);  // the old file was replaced, not changed
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"app.bin", "second name"}));
}

TEST(ProofCommand, FailsWithTheReasonAndLeavesNothing) {
  ScratchDirectory scratch;
  write_file(scratch.path("empty.bin"), {});
  write_file(scratch.path("mark.bin"), new_image_mark);
  write_file(scratch.path("app.bin"), {1, 2, 3});
  ASSERT_EQ(mkdir(scratch.path("out").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string standard_error;
  };
  const Case cases[] = {
      {"no arguments", {}, "Please call lodrin-proof <Image> <Proven image>\n"},
      {"one argument", {scratch.path("app.bin")}, "Please call lodrin-proof <Image> <Proven image>\n"},
      {"a glob's third name", {scratch.path("app.bin"), scratch.path("empty.bin"), scratch.path("x")},
       "Please call lodrin-proof <Image> <Proven image>\n"},
      {"an empty image", {scratch.path("empty.bin"), scratch.path("x.img")},
       "lodrin-proof: " + scratch.path("empty.bin") + ": empty: there is no image to give a proof\n"},
      {"the mark alone", {scratch.path("mark.bin"), scratch.path("x.img")},
       "lodrin-proof: " + scratch.path("mark.bin") + ": empty: there is no image to give a proof\n"},
      {"a missing image", {scratch.path("missing.bin"), scratch.path("x.img")},
       "lodrin-proof: " + scratch.path("missing.bin") + ": No such file or directory\n"},
      {"an image that is a directory", {scratch.path("out"), scratch.path("x.img")},
       "lodrin-proof: " + scratch.path("out") + ": Is a directory\n"},
      {"an output in a missing directory", {scratch.path("app.bin"), scratch.path("none/x.img")},
       "lodrin-proof: " + scratch.path("none/x.img") + ": No such file or directory\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> argv = {proof_program};
    argv.insert(argv.end(), test.arguments.begin(), test.arguments.end());
    const Outcome outcome = run(argv);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.standard_error, test.standard_error);
    EXPECT_EQ(scratch.names(), (std::vector<std::string>{"app.bin", "empty.bin", "mark.bin", "out"}));
  }
}

TEST(ProofCommand, AFailedWriteLeavesTheOldImage) {
  // The new file is made beside the output's name, so a full disk is stood in for by a file
  // size limit, with SIGXFSZ ignored as a shell's trap leaves it, so that the write fails.
  ScratchDirectory scratch;
  write_file(scratch.path("app.bin"), lodrin_test::random_bytes(300000, 5));
  write_file(scratch.path("app.img"), {'o', 'l', 'd'});
  const Outcome outcome = run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 100 && exec \"$0\" \"$1\" \"$2\"", proof_program,
                               scratch.path("app.bin"), scratch.path("app.img")});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(outcome.standard_error, "lodrin-proof: " + scratch.path("app.img") + ": File too large\n");
  EXPECT_TRUE(read_file(scratch.path("app.img")) == (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(scratch.names(), (std::vector<std::string>{"app.bin", "app.img"}));
}

}  // namespace
