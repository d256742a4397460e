// Images read for lodrin-flash (see flash_image.h).
#include "sending/flash_image.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>

#include "frame.h"
#include "lodrin_proof.h"

namespace lodrin {

FlashImageRead read_flash_image(const Descriptor& input) {
  constexpr std::size_t block = 64 * 1024;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[block]);
  // The CRC runs a proof's length behind the reading, so that at the end it covers what a
  // proof in the last bytes would speak for.
  std::deque<unsigned char> last;
  std::uint32_t before_last = LODRIN_CRC32_START;
  FlashImageRead read;
  FlashImage& image = read.image;
  for (;;) {
    const ReadResult piece = read_some(input, buffer.get(), block);
    if (piece.error) {
      read.error = piece.error;
      return read;
    }
    if (piece.size == 0) break;
    for (std::size_t at = 0; at < piece.size; ++at) {
      last.push_back(buffer[at]);
      if (last.size() > LODRIN_PROOF_SIZE) {
        before_last = lodrin_crc32_add(before_last, last.front());
        last.pop_front();
      }
    }
    image.length += piece.size;
    image.frame_bytes += encoded_size(buffer.get(), piece.size);
  }
  std::uint32_t running = before_last;
  for (const unsigned char byte : last) running = lodrin_crc32_add(running, byte);
  if (last.size() == LODRIN_PROOF_SIZE) {
    const std::vector<unsigned char> trailer(last.begin(), last.end());
    image.proven = lodrin_proof_check(trailer.data(), static_cast<std::uint32_t>(image.length - LODRIN_PROOF_SIZE),
                                      lodrin_crc32_end(before_last)) == LODRIN_PROOF_GOOD;
  }
  if (!image.proven) {
    image.proof_to_add.resize(LODRIN_PROOF_SIZE);
    lodrin_proof_make(image.proof_to_add.data(), static_cast<std::uint32_t>(image.length), lodrin_crc32_end(running));
    for (const unsigned char byte : image.proof_to_add) running = lodrin_crc32_add(running, byte);
    image.frame_bytes += encoded_size(image.proof_to_add.data(), image.proof_to_add.size());
  }
  image.sent.length = image.length + image.proof_to_add.size();
  image.sent.crc = lodrin_crc32_end(running);
  image.frame_bytes = framed_size(image.frame_bytes);
  return read;
}

}  // namespace lodrin
