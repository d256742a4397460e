// Helpers for tests that run the built program the way a user does: a scratch directory,
// files in and out, and a child process whose exit status and stderr are captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lodrin_test {

using Bytes = std::vector<unsigned char>;

void write_file(const std::string& path, const Bytes& contents);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

// `first` followed by `second`, as a device receives two frames one after the other.
Bytes joined(Bytes first, const Bytes& second);

// Random bytes, the same for the same seed.
Bytes random_bytes(std::size_t size, unsigned seed);

struct Outcome {
  bool exited = false;  // false: killed by a signal, or still running when the wait gave up
  int exit_status = -1;
  int signal = 0;
  std::string standard_error;
};

struct ChildOptions {
  // Where the child's stderr goes; -1 captures it into Outcome::standard_error.
  int standard_error = -1;
  // Where the child's stdout goes; -1 leaves it as the test's own.
  int standard_output = -1;
  // Start the child with standard output and standard error closed.
  bool close_output_streams = false;
  // Start the child with standard error alone closed.
  bool close_standard_error = false;
  // Where the child's stdin comes from; -1 leaves it as the test's own.
  int standard_input = -1;
  // Run the child as this user and group instead (needs root), when not -1.
  int user_id = -1;
  int group_id = -1;
};

// A process started from argv; it is waited for (or killed) before the object goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `signal_number` to the child, as Ctrl-C or kill would.
  void send_signal(int signal_number);

  // Waits up to `limit`; a child still running then is killed and reported as not exited.
  Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  std::string error_path_;
};

// Runs argv to completion.
Outcome run(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Copies lodrin into `directory`, which another user can reach where the build tree, in a
// private home directory, may not be; returns the copy's path.
std::string copy_lodrin_to(const std::string& directory);

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // The names in the directory, sorted: for checking that nothing was created.
  std::vector<std::string> names() const;

 private:
  std::string root_;
};

}  // namespace lodrin_test
