#include "rt/time.h"

namespace kq::rt {

Async<void> sleep_until(TimePoint when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

Async<void> sleep_for(Duration d) { co_await sleep_until(Clock::now() + d); }

Interval::Interval(Executor ex, Duration period, Duration first_delay)
    : timer_(std::move(ex)), period_(period), next_(Clock::now() + first_delay) {}

Async<void> Interval::until_due() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
}

TimePoint Interval::consume() {
  const TimePoint fired = next_;
  const TimePoint now = Clock::now();
  if (period_ <= Duration::zero()) {
    // No period (a time constant scaled down to nothing): every tick is due at once.
    next_ = now;
    return fired;
  }
  next_ += period_;
  if (next_ <= now) {
    // Skip every slot that has already passed instead of delivering them in a burst.
    const auto behind = (now - next_) / period_ + 1;
    next_ += period_ * behind;
  }
  return fired;
}

Async<TimePoint> Interval::tick() {
  co_await until_due();
  co_return consume();
}

}  // namespace kq::rt
