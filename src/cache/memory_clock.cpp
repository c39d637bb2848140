/*
 * Gives long-lived memories one clock object to keep a reference to, while the clock behind it can
 * be exchanged at run time through an atomic pointer.
 */
#include "cache/memory_clock.h"

#include <atomic>

namespace kq::cache {
namespace {

std::atomic<const platform::MonotonicClock*> installed{nullptr};

class ForwardingClock final : public platform::MonotonicClock {
 public:
  std::uint64_t now_ms() const override {
    // Loaded once, so the null test and the call use the same clock even if another is installed
    // meanwhile.
    const platform::MonotonicClock* clock = installed.load(std::memory_order_acquire);
    return clock ? clock->now_ms() : platform::monotonic_ms();
  }
};

}  // namespace

const platform::MonotonicClock& memory_clock() {
  static const ForwardingClock clock;
  return clock;
}

void set_memory_clock(const platform::MonotonicClock* clock) {
  installed.store(clock, std::memory_order_release);
}

}  // namespace kq::cache
