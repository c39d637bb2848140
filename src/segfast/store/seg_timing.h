#pragma once
// Every time constant and limit of the segment accelerator in one place. The commands use the
// defaults; tests and benchmarks pass a scaled copy so that seconds become milliseconds.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kq::segfast {

using namespace std::chrono_literals;

struct SegTiming {
  using Duration = std::chrono::steady_clock::duration;

  // Store on disk.
  std::uint64_t free_space_reserve = 1ull << 30;  // kept free beside every written fragment
  Duration remove_retry_pause = 100ms;            // between the tries of a folder removal
  int remove_tries = 3;                           // then the folder is renamed to "….pending"

  // Fetch.
  Duration request_time_limit = 10s;              // one GET, body included
  std::size_t segment_limit = 25'165'824;         // 24 MiB
  std::size_t key_size = 16;                      // a key body is exactly this long
  std::size_t init_limit = 2'097'152;             // 2 MiB

  // Downloader.
  Duration tick_period = 2s;                      // the rate rule's measuring period
  Duration stall_after = 1400ms;                  // no chunk this long while awaited: hedge
  Duration retry_delay = 250ms;                   // before the one retry of a transient failure
  Duration throttle_pause = 3s;                   // no new request after a throttled answer
  std::uint32_t throttle_limit = 3;               // the download ends at this many throttles
  std::size_t warmup_cap = 3;                     // requests before the first one ends
  std::size_t max_cap = 14;                       // requests at most, besides bonus and hedge
  std::size_t limit_start = 4;
  std::size_t limit_min = 2;
  std::size_t limit_max = 16;
  std::size_t limit_step = 2;
  std::size_t halve_floor_below = 6;              // a halving of a limit below this gives limit_min
  double slower_factor = 0.75;                    // rate below prev × this: halve
  double faster_factor = 1.08;                    // rate above prev × this: raise
  Duration min_rate_divisor = 10ms;

  // Serving.
  Duration serve_silence = 3200ms;                // a waited fragment without a chunk this long: empty
  Duration serve_total = 9s;                      // a waited fragment: empty after this in all
  Duration on_request_budget = 4s;                // a repair, a key or an init segment, in all

  // Sessions and their lists.
  std::size_t max_sessions = 3;
  std::size_t max_list = 20'000;
  std::size_t max_address = 16'384;
  std::size_t max_list_bytes = 8'388'608;
};

// The values the commands use.
inline const SegTiming& default_seg_timing() {
  static const SegTiming timing{};
  return timing;
}

}  // namespace kq::segfast
