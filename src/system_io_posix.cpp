// The POSIX form of the system-call layer (Linux, the BSDs, macOS and Cygwin): descriptors,
// reading and writing, the standard streams and signals, and the clock. Opening, terminals,
// the sender lock and the facts behind the hints have files of their own beside this one.
#include "system_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "system_io_posix_internal.h"

namespace lodrin {
namespace {

std::vector<int>& own_descriptors() {
  static std::vector<int> numbers;
  return numbers;
}

void close_own(int number) {
  forget_own(number);
  ::close(number);
}

// What an interrupt does before the process ends, kept where a signal handler can reach
// it without allocating: text to write, and a port whose queue to discard.
char interrupt_text[64];
volatile sig_atomic_t interrupt_text_length = 0;
volatile sig_atomic_t interrupt_discards = -1;

void on_interrupt(int signal_number) {
  const int saved = errno;
  if (interrupt_text_length > 0)
    (void)!::write(STDERR_FILENO, interrupt_text, static_cast<std::size_t>(interrupt_text_length));
  // What the port still holds would make its close wait to send into a line nobody wants.
  if (interrupt_discards >= 0) (void)::tcflush(interrupt_discards, TCOFLUSH);
  ::signal(signal_number, SIG_DFL);
  // Unblocked before it is raised again, so that it arrives at once as a fatal signal: the
  // kernel then ends the process without letting a port's close wait out its closing wait,
  // which it would do for a signal delivered only after this handler returns.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal_number);
  errno = saved;
}

bool install_interrupt_handlers() {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = on_interrupt;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, nullptr);
  }
  return true;
}

// SIGALRM is caught and otherwise ignored, without SA_RESTART, so that a blocking call in
// progress when it comes returns early: a write with the count it made, a wait with EINTR.
void on_alarm(int) {}

bool install_alarm_handler() {
  struct sigaction handler {};
  handler.sa_handler = on_alarm;
  sigemptyset(&handler.sa_mask);
  return ::sigaction(SIGALRM, &handler, nullptr) == 0;
}

}  // namespace

RepeatingAlarm::RepeatingAlarm(unsigned milliseconds) {
  static const bool installed = install_alarm_handler();
  (void)installed;
  const timeval every{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  const itimerval timer{every, every};
  (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

RepeatingAlarm::~RepeatingAlarm() {
  const itimerval off{};
  (void)::setitimer(ITIMER_REAL, &off, nullptr);
}

Error condition(int number) { return Error{number, number}; }

int number_of(const Descriptor& file) { return static_cast<int>(file.handle()); }

Error last_error() { return condition(errno); }

void remember_own(int number) { own_descriptors().push_back(number); }

void forget_own(int number) {
  std::vector<int>& numbers = own_descriptors();
  numbers.erase(std::remove(numbers.begin(), numbers.end(), number), numbers.end());
}

bool is_own(int number) {
  const std::vector<int>& numbers = own_descriptors();
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

void wait_until_ready(int number, short events) {
  pollfd ready{number, events, 0};
  (void)::poll(&ready, 1, -1);
}

Error write_all_to(int number, const unsigned char* data, std::size_t length, std::size_t* written) {
  if (written != nullptr) *written = 0;
  while (length > 0) {
    const ssize_t count = ::write(number, data, length);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_until_ready(number, POLLOUT);
        continue;
      }
      return last_error();
    }
    if (count == 0) return condition(EIO);
    data += count;
    length -= static_cast<std::size_t>(count);
    if (written != nullptr) *written += static_cast<std::size_t>(count);
  }
  return no_error;
}

Descriptor::~Descriptor() {
  if (is_open()) close_own(static_cast<int>(handle_));
}

Descriptor::Descriptor(Descriptor&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (is_open()) close_own(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Error Descriptor::close() {
  const int number = static_cast<int>(std::exchange(handle_, -1));
  if (number < 0) return no_error;
  forget_own(number);
  // Not retried on EINTR: on Linux the descriptor is already gone by then.
  if (::close(number) != 0) return last_error();
  return no_error;
}

std::vector<std::string> command_line(int argc, char* argv[]) { return std::vector<std::string>(argv, argv + argc); }

ReadResult read_some(const Descriptor& file, unsigned char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t count = ::read(number_of(file), buffer, capacity);
    if (count >= 0) return {static_cast<std::size_t>(count), no_error};
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      wait_until_ready(number_of(file), POLLIN);
    else if (errno != EINTR)
      return {0, last_error()};
  }
}

WriteResult write_for_at_most(const Descriptor& device, const unsigned char* data, std::size_t length,
                              unsigned milliseconds) {
  const RepeatingAlarm alarm(milliseconds);
  for (;;) {
    const ssize_t count = ::write(number_of(device), data, length);
    if (count > 0) return {static_cast<std::size_t>(count), no_error};
    if (count == 0) return {0, condition(EIO)};
    if (errno == EINTR) return {0, no_error};  // the alarm: nothing taken in the time
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, last_error()};
    // A descriptor the caller made non-blocking: the alarm ends this wait as well.
    pollfd ready{number_of(device), POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno == EINTR) return {0, no_error};
  }
}

Error close_without_waiting(Descriptor& device) {
  // The port's close waits for its queue unless a signal interrupts the wait; the alarm
  // does, and the close then goes on and lets the queue go. macOS's last close waits with
  // no limit unless the descriptor is non-blocking.
#if !LODRIN_LINUX_FACILITIES
  const int flags = ::fcntl(number_of(device), F_GETFL);
  if (flags >= 0) (void)::fcntl(number_of(device), F_SETFL, flags | O_NONBLOCK);
#endif
  const RepeatingAlarm alarm(100);
  return device.close();
}

Error write_all(const Descriptor& file, const unsigned char* data, std::size_t length, std::size_t* written) {
  return write_all_to(number_of(file), data, length, written);
}

void prepare_process() {
  for (int number = 0; number <= 2; ++number) {
    if (::fcntl(number, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is `number` itself here.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == number) remember_own(number);
    if (opened != number && opened >= 0) ::close(opened);
  }
  ::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  ::signal(SIGXFSZ, SIG_IGN);
#endif
}

void write_to_standard_error(const std::string& message) {
  if (message.empty()) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  (void)write_all_to(STDERR_FILENO, bytes, message.size());
}

std::string error_text(Error error) { return std::strerror(static_cast<int>(error.native)); }

void discard_on_interrupt(const Descriptor& device) {
  interrupt_discards = number_of(device);
  static const bool installed = install_interrupt_handlers();
  (void)installed;
}

void write_on_interrupt(const std::string& text) {
  const std::size_t length = std::min(text.size(), sizeof interrupt_text);
  interrupt_text_length = 0;
  std::memcpy(interrupt_text, text.data(), length);
  interrupt_text_length = static_cast<sig_atomic_t>(length);
  static const bool installed = install_interrupt_handlers();
  (void)installed;
}

void sleep_milliseconds(unsigned milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::uint64_t monotonic_milliseconds() {
  timespec now{};
#ifdef __APPLE__
  // macOS's CLOCK_MONOTONIC runs on while the Mac sleeps, which would make a closed lid
  // look like a line that stood still; this one stops with it.
  constexpr clockid_t clock = CLOCK_UPTIME_RAW;
#else
  constexpr clockid_t clock = CLOCK_MONOTONIC;
#endif
  // Cannot fail for this clock; were it to, progress would simply never show.
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace lodrin
