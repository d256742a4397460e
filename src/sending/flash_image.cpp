// Images read for lodrin-flash (see flash_image.h).
#include "sending/flash_image.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>

#include "frame.h"
#include "lodrin_proof.h"

namespace lodrin {

namespace {

// What the file's bytes say, read as they come: the mark is looked for in the first bytes,
// and the CRC runs over the stored bytes a proof's length behind the reading, so that at the
// end it covers what a proof in the last bytes would speak for.
class ImageReading {
 public:
  void take(const unsigned char* bytes, std::size_t size) {
    for (std::size_t at = 0; at < size; ++at) take(bytes[at]);
  }

  // Once the input has ended.
  void finish() {
    if (!decided_) decide();
  }

  bool marked() const { return marked_; }

  // The bytes the board stores: all of them, or those after the mark.
  std::uint64_t stored_length() const { return stored_; }

  // Whether the stored bytes end with their proof; `*running`, the CRC-32 over all of them.
  bool proven(std::uint32_t* running) const {
    std::uint32_t crc = before_last_;
    for (const unsigned char byte : last_) crc = lodrin_crc32_add(crc, byte);
    *running = crc;
    if (last_.size() < LODRIN_PROOF_SIZE) return false;
    const std::vector<unsigned char> trailer(last_.begin(), last_.end());
    return lodrin_proof_check(trailer.data(), static_cast<std::uint32_t>(stored_ - LODRIN_PROOF_SIZE),
                              lodrin_crc32_end(before_last_)) == LODRIN_PROOF_GOOD;
  }

 private:
  void take(unsigned char byte) {
    if (decided_) return store(byte);
    first_.push_back(byte);
    if (first_.size() == LODRIN_NEW_IMAGE_MARK_SIZE) decide();
  }

  // Eight bytes tell, or the end of a shorter file: without the mark, they are the image's own.
  void decide() {
    decided_ = true;
    marked_ = first_.size() == LODRIN_NEW_IMAGE_MARK_SIZE &&
              std::equal(first_.begin(), first_.end(), lodrin_new_image_mark);
    if (!marked_)
      for (const unsigned char byte : first_) store(byte);
  }

  void store(unsigned char byte) {
    ++stored_;
    last_.push_back(byte);
    if (last_.size() > LODRIN_PROOF_SIZE) {
      before_last_ = lodrin_crc32_add(before_last_, last_.front());
      last_.pop_front();
    }
  }

  std::vector<unsigned char> first_;
  bool decided_ = false;
  bool marked_ = false;
  std::deque<unsigned char> last_;
  std::uint32_t before_last_ = LODRIN_CRC32_START;
  std::uint64_t stored_ = 0;
};

}  // namespace

FlashImageRead read_flash_image(const Descriptor& input) {
  constexpr std::size_t block = 64 * 1024;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[block]);
  ImageReading reading;
  FlashImageRead read;
  FlashImage& image = read.image;
  for (;;) {
    const ReadResult piece = read_some(input, buffer.get(), block);
    if (piece.error) {
      read.error = piece.error;
      return read;
    }
    if (piece.size == 0) break;
    reading.take(buffer.get(), piece.size);
    image.length += piece.size;
    image.frame_bytes += encoded_size(buffer.get(), piece.size);
  }
  reading.finish();
  image.marked = reading.marked();
  std::uint32_t running = LODRIN_CRC32_START;
  image.proven = reading.proven(&running);
  if (!image.marked) {
    image.mark_to_add.assign(lodrin_new_image_mark, lodrin_new_image_mark + LODRIN_NEW_IMAGE_MARK_SIZE);
    image.frame_bytes += encoded_size(image.mark_to_add.data(), image.mark_to_add.size());
  }
  if (!image.proven) {
    image.proof_to_add.resize(LODRIN_PROOF_SIZE);
    lodrin_proof_make(image.proof_to_add.data(), static_cast<std::uint32_t>(reading.stored_length()),
                      lodrin_crc32_end(running));
    for (const unsigned char byte : image.proof_to_add) running = lodrin_crc32_add(running, byte);
    image.frame_bytes += encoded_size(image.proof_to_add.data(), image.proof_to_add.size());
  }
  image.sent.length = reading.stored_length() + image.proof_to_add.size();
  image.sent.crc = lodrin_crc32_end(running);
  image.frame_bytes = framed_size(image.frame_bytes);
  return read;
}

}  // namespace lodrin
