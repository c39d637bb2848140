#pragma once
// Internal to the catalogue commands: elapsed whole milliseconds on the monotonic clock.
#include <chrono>
#include <cstdint>

namespace kq::vod::internal {

class Stopwatch {
 public:
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kq::vod::internal
