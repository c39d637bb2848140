#pragma once
// Clocks. Code that measures intervals takes a MonotonicClock so tests can drive time by hand.
#include <atomic>
#include <cstdint>

namespace kq::platform {

// The monotonic clock in whole milliseconds: whole seconds × 1000 + nanoseconds / 1,000,000.
std::uint64_t monotonic_ms();

// The system (wall) clock as nanoseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t system_time_ns();

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

// The real monotonic clock.
class SteadyClock final : public MonotonicClock {
 public:
  std::uint64_t now_ms() const override { return monotonic_ms(); }
};

// A process-wide SteadyClock for callers that do not get a clock handed in.
const MonotonicClock& steady_clock();

// A clock that moves only when told; safe to read from several threads.
class TestClock final : public MonotonicClock {
 public:
  explicit TestClock(std::uint64_t start_ms = 0) : now_(start_ms) {}
  std::uint64_t now_ms() const override { return now_.load(std::memory_order_acquire); }
  void set_ms(std::uint64_t ms) { now_.store(ms, std::memory_order_release); }
  void advance_ms(std::uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace kq::platform
