// Unit tests for the POSIX sender lock, both of its forms: the abstract socket that Linux
// uses and the lock file that other systems use. Two open files for one device in one
// process stand for two lodrins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/lock.h"
#include "system/posix/posix_internal.h"

namespace {

using lodrin::Descriptor;
using lodrin::SenderLock;

// A scratch directory, removed afterwards.
struct Directory {
  Directory() {
    char name[] = "/tmp/lodrin-lock-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Directory() { std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

#if LODRIN_LINUX_FACILITIES
Descriptor open_file(const std::string& path) {
  return Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

TEST(SenderLock, SecondOpenOfOneFileWaitsAndLearnsTheHolder) {
  Directory scratch;
  Descriptor first = open_file(scratch.path + "/device");
  Descriptor second = open_file(scratch.path + "/device");
  Descriptor other = open_file(scratch.path + "/other-device");

  SenderLock held = lodrin::try_sender_lock(first);
  ASSERT_TRUE(held.lock.is_open());
  SenderLock waiting = lodrin::try_sender_lock(second);
  EXPECT_TRUE(waiting.is_held_by_another);
  EXPECT_FALSE(waiting.lock.is_open());
  EXPECT_EQ(waiting.holder, ::getpid());
  EXPECT_TRUE(waiting.watch.is_open());
  // Another device is another lock.
  EXPECT_TRUE(lodrin::try_sender_lock(other).lock.is_open());

  ASSERT_FALSE(held.lock.close());
  SenderLock taken = lodrin::wait_for_sender_lock(second, waiting);
  EXPECT_FALSE(taken.is_held_by_another);
  EXPECT_TRUE(taken.lock.is_open());
}
#endif

// The form other systems use, run here so that it is tested somewhere.
TEST(SenderLock, LockFileIsHeldOnceAndFreedWithItsDescriptor) {
  Directory scratch;
  SenderLock held = lodrin::try_lock_file("device-1", scratch.path);
  ASSERT_TRUE(held.lock.is_open());
  SenderLock waiting = lodrin::try_lock_file("device-1", scratch.path);
  EXPECT_TRUE(waiting.is_held_by_another);
  EXPECT_FALSE(waiting.holder);
  EXPECT_TRUE(lodrin::try_lock_file("device-2", scratch.path).lock.is_open());
  ASSERT_FALSE(held.lock.close());
  EXPECT_TRUE(lodrin::try_lock_file("device-1", scratch.path).lock.is_open());
}

// The lock file's name goes with its lock, removed while the lock still holds; a waiter then
// takes the lock on a file of the same name, made afresh, and leaves none behind either.
TEST(SenderLock, LockFileGoesWithItsLock) {
  Directory scratch;
  const std::string path = scratch.path + "/lodrin-sender-device-1.lock";
  std::optional<SenderLock> held = lodrin::try_lock_file("device-1", scratch.path);
  ASSERT_TRUE(held->lock.is_open());
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  const SenderLock waiting = lodrin::try_lock_file("device-1", scratch.path);
  EXPECT_TRUE(waiting.is_held_by_another);

  held.reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the name outlived its lock";
  {
    const SenderLock next = lodrin::try_lock_file("device-1", scratch.path);
    EXPECT_TRUE(next.lock.is_open());
    EXPECT_FALSE(lodrin::try_lock_file("device-1", scratch.path).lock.is_open()) << "held twice";
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// Anyone may create names in /tmp: a link planted where the lock file goes is never
// followed, and the run goes on without a lock rather than waiting for nobody.
TEST(SenderLock, LockFileRefusesALinkInItsPlace) {
  Directory scratch;
  ASSERT_EQ(::symlink((scratch.path + "/elsewhere").c_str(), (scratch.path + "/lodrin-sender-device-1.lock").c_str()), 0);
  const SenderLock attempt = lodrin::try_lock_file("device-1", scratch.path);
  EXPECT_FALSE(attempt.lock.is_open());
  EXPECT_FALSE(attempt.is_held_by_another);
  EXPECT_NE(::access((scratch.path + "/elsewhere").c_str(), F_OK), 0);
}

// A hard link planted there names another file, which keeps its mode (a private file is
// never made readable by all) and is never used as the lock. Run as root, as under sudo,
// the linked file is root's.
TEST(SenderLock, LockFileRefusesAHardLinkAndLeavesTheLinkedFileAlone) {
  Directory scratch;
  const std::string secret = scratch.path + "/secret";
  const int file = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "private", 7), 7);
  ::close(file);
  ASSERT_EQ(::link(secret.c_str(), (scratch.path + "/lodrin-sender-device-1.lock").c_str()), 0);
  const SenderLock attempt = lodrin::try_lock_file("device-1", scratch.path);
  EXPECT_FALSE(attempt.lock.is_open());
  EXPECT_FALSE(attempt.is_held_by_another);
  struct stat status {};
  ASSERT_EQ(::stat(secret.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_size, 7);
}

// A lock file that is already there is used as it is: its mode is the creator's business.
TEST(SenderLock, LockFileChangesTheModeOfNoFileItDidNotCreate) {
  Directory scratch;
  const std::string path = scratch.path + "/lodrin-sender-device-1.lock";
  const mode_t old_mask = ::umask(077);
  SenderLock created = lodrin::try_lock_file("device-1", scratch.path);
  ::umask(old_mask);
  ASSERT_TRUE(created.lock.is_open());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u) << "readable by all, whatever the umask";
  ASSERT_FALSE(created.lock.close());

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  SenderLock reused = lodrin::try_lock_file("device-1", scratch.path);
  EXPECT_TRUE(reused.lock.is_open()) << "its owner's own lock file";
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Nor is a FIFO planted there opened in a way that waits for a writer that never comes.
TEST(SenderLock, LockFileRefusesAFifoInItsPlaceWithoutWaiting) {
  Directory scratch;
  ASSERT_EQ(::mkfifo((scratch.path + "/lodrin-sender-device-1.lock").c_str(), 0644), 0);
  ::alarm(5);  // a wait would end the test here, as a failure
  const SenderLock attempt = lodrin::try_lock_file("device-1", scratch.path);
  ::alarm(0);
  EXPECT_FALSE(attempt.lock.is_open());
  EXPECT_FALSE(attempt.is_held_by_another);
}

}  // namespace
