/* Makes every tcdrain fail with EIO, as a serial driver's does for a port whose hardware
 * went away, so that a test sees lodrin end its run with that error instead of asking
 * again for ever. Loaded into lodrin with LD_PRELOAD; each call leaves a byte in the file
 * that LODRIN_TEST_DRAIN_MARK names, so that the test knows the drain was asked for. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

int tcdrain(int descriptor) {
  (void)descriptor;
  const char *mark = getenv("LODRIN_TEST_DRAIN_MARK");
  if (mark != NULL) {
    const int file = open(mark, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (file >= 0) {
      (void)write(file, "d", 1);
      (void)close(file);
    }
  }
  errno = EIO;
  return -1;
}
