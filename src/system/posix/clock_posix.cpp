// The POSIX layer's time: the clock, a pause, and the repeating alarm that bounds a
// blocking call.
#include "system/clock.h"

#include <cerrno>
#include <csignal>

#include <sys/time.h>
#include <time.h>

#include "system/posix/posix_internal.h"

namespace lodrin {
namespace {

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

void sleep_milliseconds(unsigned milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::uint64_t monotonic_milliseconds() {
  timespec now{};
#ifdef CLOCK_UPTIME_RAW
  // macOS's CLOCK_MONOTONIC runs on while the Mac sleeps, which would make a closed lid
  // look like a line that stood still; this one, macOS's alone, stops with it.
  constexpr clockid_t clock = CLOCK_UPTIME_RAW;
#else
  constexpr clockid_t clock = CLOCK_MONOTONIC;
#endif
  // Cannot fail for this clock; were it to, progress would simply never show.
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace lodrin
