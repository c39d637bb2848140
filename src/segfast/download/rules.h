#pragma once
// The decisions of the segment downloader, kept apart from its waiting so that each can be checked
// without a clock or a network: which fragment starts next, how many requests may run, how the
// limit follows the measured rate, and what the end of a fragment job changes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rt/time.h"
#include "segfast/download/fetch.h"
#include "segfast/store/seg_timing.h"
#include "segfast/store/store.h"

namespace kq::segfast {

// The fragments not yet started, searched from a cursor upward and wrapping to the lowest.
class FragmentQueue {
 public:
  FragmentQueue(std::uint64_t count, std::uint64_t start);

  // Removes and answers the smallest pending index not below the cursor, else the smallest pending
  // one; moves the cursor past it and spends the bonus. Nothing when none is pending.
  std::optional<std::uint64_t> take_next();
  // A send on `wanted`: the search starts there, and one request beyond the cap is allowed when the
  // index is still pending.
  void want(std::uint64_t index);

  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }
  std::uint64_t cursor() const { return cursor_; }
  std::size_t bonus() const { return bonus_; }

 private:
  std::set<std::uint64_t> pending_;
  std::uint64_t cursor_ = 0;
  std::size_t bonus_ = 0;
};

// The adaptive number of parallel requests and what the last measurement left behind.
struct RateState {
  std::size_t limit = 4;
  double prev_rate = 0.0;
  bool rising = false;
};

// Half of the limit, but the minimum when the limit is below the timing's floor.
std::size_t halved_limit(std::size_t limit, const SegTiming& timing);

// Bytes per second over `elapsed`, never dividing by less than the timing's minimum divisor.
double measured_rate(std::uint64_t delta_bytes, rt::Duration elapsed, const SegTiming& timing);

// One tick's change of the limit from the measured rate and the failures since the last tick.
void apply_rate_rule(RateState& state, double rate, std::uint32_t errors, const SegTiming& timing);

// Everything the downloader decides on; the waiting around it lives in the downloader itself.
struct DownloadState {
  DownloadState(std::uint64_t count, std::uint64_t start, rt::TimePoint now, const SegTiming& timing);

  FragmentQueue queue;
  RateState rate;
  std::uint32_t errors = 0;
  std::uint64_t tick_bytes = 0;
  rt::TimePoint tick_start;
  bool warming_up = true;
  std::uint32_t throttles = 0;
  rt::TimePoint paused_until;
};

// How many requests may run: the warm-up cap until the first job ends, then the limit up to the
// timing's maximum.
std::size_t request_cap(const DownloadState& state, const SegTiming& timing);

// The indices to start now, in order, with `in_flight` jobs running; none while paused.
std::vector<std::uint64_t> take_startable(DownloadState& state, std::size_t in_flight, bool paused,
                                          const SegTiming& timing);

// A tick with the byte counter read now: the rate measured (0 while paused, when nothing changes
// but the counters).
double on_tick(DownloadState& state, std::uint64_t bytes_now, rt::TimePoint now, bool paused,
               const SegTiming& timing);

enum class AfterJob { carry_on, paused, finish };

// The end of the job of one fragment, `failure` empty on success: the downloader's own state.
AfterJob on_job_end(DownloadState& state, std::optional<FetchFailure> failure, rt::TimePoint now,
                    const SegTiming& timing);

// The same end in the shared statistics (call under their lock).
void record_job_end(SegStats& stats, std::uint64_t index, const std::string& url,
                    std::optional<FetchFailure> failure);

}  // namespace kq::segfast
