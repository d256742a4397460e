// Process and file helpers shared by the tests that run the built program.
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lodrin_test {
namespace {

// Larger than any file a test makes (the largest frame is just over 64 MiB).
constexpr rlim_t file_size_limit = 512ull * 1024 * 1024;

}  // namespace

void write_file(const std::string& path, const Bytes& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  char error_template[] = "/tmp/lodrin-test-stderr-XXXXXX";
  const int error_file = ::mkstemp(error_template);
  if (error_file < 0) throw std::runtime_error("mkstemp failed");
  error_path_ = error_template;

  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int error_target = options.standard_error >= 0 ? options.standard_error : error_file;
    if (options.standard_input >= 0) ::dup2(options.standard_input, 0);
    if (options.close_output_streams) {
      ::close(1);
      ::close(2);
    } else if (options.close_standard_error) {
      ::close(2);
      if (options.standard_output >= 0) ::dup2(options.standard_output, 1);
    } else {
      ::dup2(error_target, 2);
      if (options.standard_output >= 0) ::dup2(options.standard_output, 1);
    }
    // A fault that makes a program write without end must fail the test within seconds,
    // not fill the disk: no file a test makes comes near this size.
    const rlimit file_size{file_size_limit, file_size_limit};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    if (options.group_id >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.group_id)) != 0))
      ::_exit(126);
    if (options.user_id >= 0 && ::setuid(static_cast<uid_t>(options.user_id)) != 0) ::_exit(126);
    ::execv(arguments[0], arguments.data());
    ::_exit(127);
  }
  ::close(error_file);
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!error_path_.empty()) ::unlink(error_path_.c_str());
}

void Child::send_signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

Outcome Child::wait(std::chrono::milliseconds limit) {
  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return outcome;
  }
  pid_ = -1;
  outcome.exited = WIFEXITED(status);
  outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  const Bytes error = read_file(error_path_);
  outcome.standard_error.assign(error.begin(), error.end());
  return outcome;
}

Outcome run(const std::vector<std::string>& argv, const ChildOptions& options) {
  return Child(argv, options).wait();
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::string copy_lodrin_to(const std::string& directory) {
  const std::string copy = directory + "/lodrin";
  std::filesystem::copy_file(LODRIN_PATH, copy, std::filesystem::copy_options::overwrite_existing);
  // Cross-built, LODRIN_PATH is the script that starts the program under the emulator.
  if (std::string(LODRIN_PATH) != LODRIN_TARGET_PATH)
    std::filesystem::copy_file(LODRIN_TARGET_PATH, copy + ".target", std::filesystem::copy_options::overwrite_existing);
  return copy;
}

ScratchDirectory::ScratchDirectory() {
  // Named after the build, so that a cleanup after the run can find what a test killed by
  // its timeout left behind. In /tmp, which other users can reach, unlike a private home.
  std::string root_template = std::string(LODRIN_SCRATCH_PREFIX) + "XXXXXX";
  if (::mkdtemp(root_template.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = root_template;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> ScratchDirectory::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lodrin_test
