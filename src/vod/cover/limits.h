#pragma once
// Every size and time constant of the cover cache, in one place so tests can scale them.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kq::vod {

struct CoverLimits {
  std::chrono::nanoseconds freshness = std::chrono::seconds(604'800);  // 7 days
  std::size_t max_picture_bytes = std::size_t{5} << 20;     // read from the cache, downloaded or written
  std::size_t min_picture_bytes = 12;                        // smallest download accepted
  std::uint64_t max_folder_bytes = std::uint64_t{100} << 20;  // folder total after a trim
  std::chrono::milliseconds request_time_limit{10'000};      // one download request
};

}  // namespace kq::vod
