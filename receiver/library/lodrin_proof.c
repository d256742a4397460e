/* The image proof (see lodrin_proof.h): shared by the example bootloaders, which check it,
 * and lodrin-proof, which adds it. */
#include "lodrin_proof.h"

static const uint8_t mark[4] = {'L', 'D', 'R', 'N'};
const uint8_t lodrin_new_image_mark[LODRIN_NEW_IMAGE_MARK_SIZE] = {'L', 'O', 'D', 'R', 'I', 'N', 0x00, 0x01};

#if LODRIN_CRC32_WITHOUT_TABLES
/* A bit at a time, for a bootloader with no room for tables: on the Uno about 180 cycles a
 * byte read back, where the tables below take about 120, without their 128 bytes, which an
 * AVR's C would also copy into RAM. */
uint32_t lodrin_crc32_add(uint32_t running, uint8_t byte) {
  uint8_t bit;
  running ^= byte;
  for (bit = 0; bit < 8u; bit++) running = (running & 1u) ? (running >> 1) ^ 0xEDB88320u : running >> 1;
  return running;
}
#else
/* zlib's CRC-32 (reflected polynomial 0xEDB88320) a byte at a time, with the byte table's
 * 256 entries made of two 16-entry halves, for the byte's low and high four bits: a table
 * entry is the XOR of those two (the CRC is linear). An 8-bit chip then shifts the 32-bit
 * value once by eight, a move of bytes, instead of twice by four: reading 16 KiB back on the
 * Uno went from about 2.8 to 2.0 million cycles, the reads included. */
static const uint32_t low_four_bits_crc[16] = {
    0x00000000u, 0x77073096u, 0xEE0E612Cu, 0x990951BAu, 0x076DC419u, 0x706AF48Fu, 0xE963A535u, 0x9E6495A3u,
    0x0EDB8832u, 0x79DCB8A4u, 0xE0D5E91Eu, 0x97D2D988u, 0x09B64C2Bu, 0x7EB17CBDu, 0xE7B82D07u, 0x90BF1D91u};
static const uint32_t high_four_bits_crc[16] = {
    0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u, 0x4DB26158u, 0x5005713Cu,
    0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu, 0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu};

uint32_t lodrin_crc32_add(uint32_t running, uint8_t byte) {
  const uint8_t index = (uint8_t)(running ^ byte);
  return (running >> 8) ^ low_four_bits_crc[index & 0xFu] ^ high_four_bits_crc[index >> 4];
}
#endif

uint32_t lodrin_crc32_end(uint32_t running) { return ~running; }

static void put_word(uint8_t *to, uint32_t word) {
  unsigned at;
  for (at = 0; at < 4u; at++) to[at] = (uint8_t)(word >> (8u * at));
}

static uint32_t get_word(const uint8_t *from) {
  return (uint32_t)from[0] | (uint32_t)from[1] << 8 | (uint32_t)from[2] << 16 | (uint32_t)from[3] << 24;
}

void lodrin_proof_make(uint8_t trailer[LODRIN_PROOF_SIZE], uint32_t length, uint32_t crc) {
  unsigned at;
  put_word(trailer, length);
  put_word(trailer + 4, crc);
  for (at = 0; at < 4u; at++) trailer[8u + at] = mark[at];
}

lodrin_proof_verdict lodrin_proof_check(const uint8_t trailer[LODRIN_PROOF_SIZE], uint32_t length, uint32_t crc) {
  unsigned at;
  for (at = 0; at < 4u; at++)
    if (trailer[8u + at] != mark[at]) return LODRIN_PROOF_MISSING;
  /* Nothing to start: and twelve bytes of a frame's data could otherwise prove themselves. */
  if (length == 0) return LODRIN_PROOF_WRONG_LENGTH;
  if (get_word(trailer) != length) return LODRIN_PROOF_WRONG_LENGTH;
  if (get_word(trailer + 4) != crc) return LODRIN_PROOF_WRONG_CRC;
  return LODRIN_PROOF_GOOD;
}
