#pragma once
// Sleeps, deadlines and an interval timer. Every duration comes from the caller, so callers can keep
// their time constants in one struct and tests can scale them down.
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/result.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace kq::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

inline constexpr const char* kTimedOut = "timed out";

// Sleeps on the calling task's executor; an abort ends the sleep (operation_aborted).
Async<void> sleep_until(TimePoint when);
Async<void> sleep_for(Duration d);

// Runs `work` as a child task with a time limit: its result, or kTimedOut (the work is then aborted).
// When the work ends at the same moment as the limit, the work's result counts.
template <class T>
Async<Result<T>> with_deadline(Duration limit, Async<T> work) {
  auto job = co_await spawn_child(std::move(work));
  auto timer = co_await spawn_child(sleep_for(limit));
  std::size_t first = co_await first_ready(job.end_source(), timer.end_source());
  if (first != 0) co_return make_error(kTimedOut);
  co_return co_await job.join();
}

// A periodic tick. The first tick is `first_delay` after construction, then one every `period`;
// ticks that were missed while nobody waited are skipped, not delivered in a burst: after a late
// tick the next one is the first instant of the original schedule that lies in the future.
// Use one Interval from one task only.
class Interval {
 public:
  Interval(Executor ex, Duration period, Duration first_delay);
  Interval(Executor ex, Duration period) : Interval(std::move(ex), period, period) {}

  // Waits for the next tick and consumes it; returns the instant it was scheduled for.
  Async<TimePoint> tick();
  // Waits until the next tick is due without consuming it (for first_ready, via a child task).
  Async<void> until_due();
  // True when the next tick is due now.
  bool due() const { return Clock::now() >= next_; }
  // Consumes the due tick (call when due()); returns its scheduled instant.
  TimePoint consume();
  TimePoint next() const { return next_; }

 private:
  asio::steady_timer timer_;
  Duration period_;
  TimePoint next_;
};

}  // namespace kq::rt
