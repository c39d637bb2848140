/*
 * Reads the POSIX monotonic and real-time clocks, folding seconds and nanoseconds into one
 * unsigned number, and lends out one shared SteadyClock, built on first use.
 */
#include "platform/clock.h"

#include <time.h>

namespace kq::platform {

std::uint64_t monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::uint64_t system_time_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Must come before the cast, which would turn -1 into a huge count.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

const MonotonicClock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace kq::platform
