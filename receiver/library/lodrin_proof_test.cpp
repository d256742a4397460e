// Unit tests for the image proof: the four-bit CRC-32 against zlib's published values, the
// trailer's bytes, and each verdict, at the edges a bootloader meets.
#include "lodrin_proof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t crc_of(const Bytes& bytes) {
  std::uint32_t running = LODRIN_CRC32_START;
  for (const unsigned char byte : bytes) running = lodrin_crc32_add(running, byte);
  return lodrin_crc32_end(running);
}

Bytes text(const std::string& characters) { return Bytes(characters.begin(), characters.end()); }

TEST(Crc32, MatchesZlib) {
  const std::pair<Bytes, std::uint32_t> cases[] = {
      {{}, 0x00000000u},
      {text("123456789"), 0xCBF43926u},  // the check value of CRC-32/ISO-HDLC
      {{0x00}, 0xD202EF8Du},
      {{0xFF}, 0xFF000000u},
      {text("The quick brown fox jumps over the lazy dog"), 0x414FA339u},
      {Bytes(4096, 0xFF), 0xF154670Au},
  };
  for (const auto& [bytes, crc] : cases) EXPECT_EQ(crc_of(bytes), crc) << bytes.size() << " bytes";
}

TEST(Proof, TrailerIsLengthCrcThenMark) {
  unsigned char trailer[LODRIN_PROOF_SIZE];
  lodrin_proof_make(trailer, 0x01020304u, 0xA1B2C3D4u);
  const Bytes expected = {0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1, 'L', 'D', 'R', 'N'};
  EXPECT_EQ(Bytes(trailer, trailer + LODRIN_PROOF_SIZE), expected);
}

// Senders and bootloaders built apart must agree on these bytes, and a frame encodes them as
// they are only while none is a marker.
TEST(Proof, NewImageMarkIsLodrinThenZeroAndOne) {
  const Bytes expected = {'L', 'O', 'D', 'R', 'I', 'N', 0x00, 0x01};
  EXPECT_EQ(Bytes(lodrin_new_image_mark, lodrin_new_image_mark + LODRIN_NEW_IMAGE_MARK_SIZE), expected);
}

TEST(Proof, JudgesEachWayATrailerCanBeWrong) {
  const Bytes image = text("an application");
  unsigned char good[LODRIN_PROOF_SIZE];
  lodrin_proof_make(good, std::uint32_t(image.size()), crc_of(image));
  struct Case {
    const char* name;
    std::size_t byte;  // the trailer byte changed, or none
    std::uint32_t length;
    std::uint32_t crc;
    lodrin_proof_verdict verdict;
  };
  const std::uint32_t length = std::uint32_t(image.size());
  const Case cases[] = {
      {"whole", LODRIN_PROOF_SIZE, length, crc_of(image), LODRIN_PROOF_GOOD},
      {"a piece: one byte shorter", LODRIN_PROOF_SIZE, length - 1, crc_of(image), LODRIN_PROOF_WRONG_LENGTH},
      {"a length that differs in its top byte", LODRIN_PROOF_SIZE, length | 0x01000000u, crc_of(image),
       LODRIN_PROOF_WRONG_LENGTH},
      {"other bytes", LODRIN_PROOF_SIZE, length, crc_of(image) ^ 1u, LODRIN_PROOF_WRONG_CRC},
      {"the mark's first byte changed", 8, length, crc_of(image), LODRIN_PROOF_MISSING},
      {"the mark's last byte changed", 11, length, crc_of(image), LODRIN_PROOF_MISSING},
      {"the stored CRC changed", 4, length, crc_of(image), LODRIN_PROOF_WRONG_CRC},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    unsigned char trailer[LODRIN_PROOF_SIZE];
    std::copy(good, good + LODRIN_PROOF_SIZE, trailer);
    if (test.byte < LODRIN_PROOF_SIZE) trailer[test.byte] ^= 0x01;
    EXPECT_EQ(lodrin_proof_check(trailer, test.length, test.crc), test.verdict);
  }
}

TEST(Proof, AnEmptyImageIsNeverProven) {
  unsigned char trailer[LODRIN_PROOF_SIZE];
  lodrin_proof_make(trailer, 0, crc_of({}));
  EXPECT_EQ(lodrin_proof_check(trailer, 0, crc_of({})), LODRIN_PROOF_WRONG_LENGTH);
}

TEST(Proof, ErasedFlashHoldsNoProof) {
  const unsigned char erased[LODRIN_PROOF_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(lodrin_proof_check(erased, 0xFFFFFFFFu, 0xFFFFFFFFu), LODRIN_PROOF_MISSING);
}

}  // namespace
