/* unframe: the receiver run on a computer. Reads bytes on standard input, skips what comes
 * before the first start byte, and writes the data of the first complete frame to standard
 * output, to check what a port or a file really received.
 * Exit status: 0 a complete frame, 1 no complete frame before end of input, 2 a framing
 * error, a frame longer than the buffer, or a failed read or write (one line on stderr). */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "lodrin_receiver.h"

enum { exit_frame = 0, exit_no_frame = 1, exit_failed = 2 };

#define FRAME_CAPACITY ((size_t)64 * 1024 * 1024)

/* Static, so that only the pages a frame reaches are ever touched. */
static uint8_t frame_data[FRAME_CAPACITY];

static int fail(const char *message, unsigned long long number) {
  fprintf(stderr, message, number);
  return exit_failed;
}

static int fail_on_stream(const char *stream) {
  fprintf(stderr, "unframe: %s: %s\n", stream, strerror(errno));
  return exit_failed;
}

static int write_frame(size_t length) {
  if (fwrite(frame_data, 1, length, stdout) != length || fflush(stdout) != 0 || fclose(stdout) != 0)
    return fail_on_stream("standard output");
  return exit_frame;
}

/* Says what a push that ended a frame means for this program. `position` counts the input
 * bytes up to and including the one that ended it. */
static int finish(lodrin_receiver_status status, const lodrin_receiver *receiver, unsigned long long position) {
  if (status == LODRIN_RECEIVER_FRAME) return write_frame(receiver->length);
  if (status == LODRIN_RECEIVER_OVERFLOW)
    return fail("unframe: the frame holds %llu bytes of data, more than the 64 MiB this program keeps\n",
                (unsigned long long)receiver->length);
  return fail("unframe: framing error: a marker byte FF followed by a byte other than FF or 23, at input byte %llu\n",
              position);
}

int main(void) {
  static uint8_t input[64 * 1024];
  lodrin_receiver receiver;
  unsigned long long position = 0;
  lodrin_receiver_init(&receiver, frame_data, FRAME_CAPACITY);
  for (;;) {
    const size_t count = fread(input, 1, sizeof input, stdin);
    size_t used = 0;
    const lodrin_receiver_status status = lodrin_receiver_push_block(&receiver, input, count, &used);
    position += used;
    if (status != LODRIN_RECEIVER_MORE) return finish(status, &receiver, position);
    if (count < sizeof input) break;
  }
  if (ferror(stdin)) return fail_on_stream("standard input");
  return exit_no_frame;
}
