/* lodrin-proof: makes a firmware image into a proven one, the only kind the example
 * bootloaders store and start, by putting the new-image mark before it and the trailer of
 * lodrin_proof.h after it. A proven image is written unchanged, so that running it twice does
 * no harm; one proven without the mark (by an earlier lodrin-proof) gets the mark.
 * Usage: lodrin-proof <Image> <Proven image>. Exit status 0, or 1 with one line on stderr.
 * The output is written beside its final name and renamed over it, so that a failure never
 * leaves half an image, and the input may be the output. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lodrin_proof.h"

enum { exit_proven = 0, exit_failed = 1 };

/* The image's last LODRIN_PROOF_SIZE bytes wait here, because only the end of the input
 * tells whether they are a trailer or the image's own bytes. */
typedef struct {
  uint8_t tail[LODRIN_PROOF_SIZE];
  unsigned held;
  unsigned long long length; /* bytes read in all */
  uint32_t running;          /* CRC of the bytes before the tail */
} image_reading;

static int fail(const char *path, const char *reason) {
  fprintf(stderr, "lodrin-proof: %s: %s\n", path, reason);
  return exit_failed;
}

static void take(image_reading *reading, const uint8_t *bytes, size_t count) {
  size_t at;
  for (at = 0; at < count; at++) {
    if (reading->held == LODRIN_PROOF_SIZE) {
      reading->running = lodrin_crc32_add(reading->running, reading->tail[0]);
      memmove(reading->tail, reading->tail + 1, LODRIN_PROOF_SIZE - 1u);
      reading->held--;
    }
    reading->tail[reading->held++] = bytes[at];
  }
  reading->length += count;
}

static int write_all(int descriptor, const uint8_t *bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(descriptor, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return -1;
    }
    bytes += written;
    count -= (size_t)written;
  }
  return 0;
}

/* Copies the input to `output`, reading it as it goes. */
static int copy(const char *input_path, int input, const char *output_path, int output, image_reading *reading) {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t count = read(input, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(input_path, strerror(errno));
    if (count == 0) return exit_proven;
    take(reading, buffer, (size_t)count);
    if (write_all(output, buffer, (size_t)count) != 0) return fail(output_path, strerror(errno));
  }
}

/* Reads `count` bytes, fewer only at the input's end; -1 on an error. */
static ssize_t read_up_to(int input, uint8_t *bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t piece = read(input, bytes + got, count - got);
    if (piece < 0 && errno == EINTR) continue;
    if (piece < 0) return -1;
    if (piece == 0) break;
    got += (size_t)piece;
  }
  return (ssize_t)got;
}

/* The output always begins with the mark: the input's own, or one put before the image. */
static int copy_mark(const char *input_path, int input, const char *output_path, int output, image_reading *reading,
                     int *marked) {
  uint8_t first[LODRIN_NEW_IMAGE_MARK_SIZE];
  const ssize_t count = read_up_to(input, first, sizeof first);
  if (count < 0) return fail(input_path, strerror(errno));
  *marked = count == (ssize_t)sizeof first && memcmp(first, lodrin_new_image_mark, sizeof first) == 0;
  if (write_all(output, lodrin_new_image_mark, sizeof first) != 0) return fail(output_path, strerror(errno));
  if (*marked) return exit_proven;
  take(reading, first, (size_t)count);
  if (write_all(output, first, (size_t)count) != 0) return fail(output_path, strerror(errno));
  return exit_proven;
}

static int already_proven(const image_reading *reading) {
  return reading->held == LODRIN_PROOF_SIZE &&
         lodrin_proof_check(reading->tail, (uint32_t)(reading->length - LODRIN_PROOF_SIZE),
                            lodrin_crc32_end(reading->running)) == LODRIN_PROOF_GOOD;
}

/* Adds the trailer, unless the image has one. */
static int finish(const char *input_path, const char *output_path, int output, const image_reading *reading,
                  int marked) {
  uint8_t trailer[LODRIN_PROOF_SIZE];
  uint32_t running = reading->running;
  unsigned at;
  if (reading->length == 0) return fail(input_path, "empty: there is no image to give a proof");
  if (reading->length > 0xFFFFFFFFull - LODRIN_PROOF_SIZE) return fail(input_path, "too large for a proof (4 GiB)");
  if (already_proven(reading)) {
    if (marked) fprintf(stderr, "lodrin-proof: %s: already a proven image; written unchanged\n", input_path);
    else fprintf(stderr, "lodrin-proof: %s: proven without the new-image mark; the mark put before it\n", input_path);
    return exit_proven;
  }
  for (at = 0; at < reading->held; at++) running = lodrin_crc32_add(running, reading->tail[at]);
  lodrin_proof_make(trailer, (uint32_t)reading->length, lodrin_crc32_end(running));
  if (write_all(output, trailer, sizeof trailer) != 0) return fail(output_path, strerror(errno));
  return exit_proven;
}

/* A new file beside the output, with the mode a new file would get. */
static int open_temporary(const char *output_path, char **temporary_path) {
  const mode_t mask = umask(0);
  int descriptor;
  umask(mask);
  *temporary_path = malloc(strlen(output_path) + sizeof ".XXXXXX");
  if (*temporary_path == NULL) return -1;
  strcpy(*temporary_path, output_path);
  strcat(*temporary_path, ".XXXXXX");
  descriptor = mkstemp(*temporary_path);
  if (descriptor >= 0 && fchmod(descriptor, 0666 & ~mask) != 0) {
    close(descriptor);
    unlink(*temporary_path);
    return -1;
  }
  return descriptor;
}

static int add_proof(const char *input_path, const char *output_path) {
  image_reading reading = {{0}, 0, 0, LODRIN_CRC32_START};
  char *temporary_path = NULL;
  int status;
  int output;
  int marked = 0;
  const int input = open(input_path, O_RDONLY);
  if (input < 0) return fail(input_path, strerror(errno));
  output = open_temporary(output_path, &temporary_path);
  if (output < 0) {
    status = fail(output_path, strerror(errno));
    close(input);
    free(temporary_path);
    return status;
  }
  status = copy_mark(input_path, input, output_path, output, &reading, &marked);
  if (status == exit_proven) status = copy(input_path, input, output_path, output, &reading);
  if (status == exit_proven) status = finish(input_path, output_path, output, &reading, marked);
  if (close(input) != 0 && status == exit_proven) status = fail(input_path, strerror(errno));
  if (fsync(output) != 0 && status == exit_proven) status = fail(output_path, strerror(errno));
  if (close(output) != 0 && status == exit_proven) status = fail(output_path, strerror(errno));
  if (status == exit_proven && rename(temporary_path, output_path) != 0) status = fail(output_path, strerror(errno));
  if (status != exit_proven) unlink(temporary_path);
  free(temporary_path);
  return status;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("Please call lodrin-proof <Image> <Proven image>\n", stderr);
    return exit_failed;
  }
  return add_proof(argv[1], argv[2]);
}
