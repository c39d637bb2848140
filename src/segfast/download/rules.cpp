/*
 * Decides what the segment downloader does next, purely from the state and the clock values passed
 * in. take_startable draws indices from the queue up to request_cap, on_job_end counts failures
 * and reacts to throttling, and on_tick turns the bytes since the last tick into a rate that
 * apply_rate_rule uses to move the limit. The error count links the last two: job ends raise it,
 * each tick spends it. record_job_end changes only the shared statistics.
 */
#include "segfast/download/rules.h"

#include <algorithm>
#include <chrono>

namespace kq::segfast {

FragmentQueue::FragmentQueue(std::uint64_t count, std::uint64_t start) : cursor_(start) {
  for (std::uint64_t i = 0; i < count; ++i) pending_.insert(pending_.end(), i);
}

std::optional<std::uint64_t> FragmentQueue::take_next() {
  if (pending_.empty()) return std::nullopt;
  // With 0, 1 and 5 pending and the cursor at 3, this gives 5 and then wraps to 0. A start beyond
  // the last index therefore just begins at the lowest.
  auto it = pending_.lower_bound(cursor_);
  if (it == pending_.end()) it = pending_.begin();
  const std::uint64_t index = *it;
  pending_.erase(it);
  cursor_ = index + 1;
  bonus_ = 0;
  return index;
}

void FragmentQueue::want(std::uint64_t index) {
  cursor_ = index;
  bonus_ = pending_.contains(index) ? 1 : 0;
}

std::size_t halved_limit(std::size_t limit, const SegTiming& timing) {
  // With the defaults 6 becomes 3, while 3 becomes 2 and not 1.
  return limit < timing.halve_floor_below ? timing.limit_min : limit / 2;
}

double measured_rate(std::uint64_t delta_bytes, rt::Duration elapsed, const SegTiming& timing) {
  using Seconds = std::chrono::duration<double>;
  const double seconds = std::max(Seconds(elapsed).count(), Seconds(timing.min_rate_divisor).count());
  return static_cast<double>(delta_bytes) / seconds;
}

void apply_rate_rule(RateState& state, double rate, std::uint32_t errors, const SegTiming& timing) {
  // After a rate of 100 and with the default factors, below 75 halves, and 90 takes back one step
  // if the last tick raised the limit, else holds; 120 raises.
  if (rate <= 0.0 || errors != 0 || rate < timing.slower_factor * state.prev_rate) {
    state.limit = halved_limit(state.limit, timing);
    state.rising = false;
  } else if (rate < timing.faster_factor * state.prev_rate && state.rising) {
    // The inner min keeps the unsigned subtraction from wrapping when the limit is smaller than a
    // step.
    state.limit = std::max(timing.limit_min, state.limit - std::min(state.limit, timing.limit_step));
    state.rising = false;
  } else if (state.prev_rate == 0.0 || rate > timing.faster_factor * state.prev_rate) {
    state.limit = std::min(timing.limit_max, state.limit + timing.limit_step);
    state.rising = true;
  } else {
    state.rising = false;
  }
  // Stored after a bad tick too: a rate of 0 makes the next error-free positive rate count as a
  // first measurement, which raises the limit.
  state.prev_rate = rate;
}

DownloadState::DownloadState(std::uint64_t count, std::uint64_t start, rt::TimePoint now, const SegTiming& timing)
    : queue(count, start), rate{timing.limit_start, 0.0, false}, tick_start(now), paused_until(now) {}

std::size_t request_cap(const DownloadState& state, const SegTiming& timing) {
  return state.warming_up ? timing.warmup_cap : std::min(state.rate.limit, timing.max_cap);
}

std::vector<std::uint64_t> take_startable(DownloadState& state, std::size_t in_flight, bool paused,
                                          const SegTiming& timing) {
  std::vector<std::uint64_t> started;
  if (paused) return started;
  // The bound is read anew each round because take_next spends the bonus. With a cap of 4, 4 in
  // flight and a bonus of 1, one fragment starts and the loop ends.
  while (in_flight + started.size() < request_cap(state, timing) + state.queue.bonus()) {
    std::optional<std::uint64_t> next = state.queue.take_next();
    if (!next) break;
    started.push_back(*next);
  }
  return started;
}

double on_tick(DownloadState& state, std::uint64_t bytes_now, rt::TimePoint now, bool paused,
               const SegTiming& timing) {
  const std::uint64_t delta = bytes_now > state.tick_bytes ? bytes_now - state.tick_bytes : 0;
  state.tick_bytes = bytes_now;
  double rate = 0.0;
  if (!paused) {
    rate = measured_rate(delta, now - state.tick_start, timing);
    apply_rate_rule(state.rate, rate, state.errors, timing);
  }
  // Also reset while paused, so the first tick after a pause isn't charged with its failures or
  // its length.
  state.errors = 0;
  state.tick_start = now;
  return rate;
}

AfterJob on_job_end(DownloadState& state, std::optional<FetchFailure> failure, rt::TimePoint now,
                    const SegTiming& timing) {
  state.warming_up = false;
  if (!failure) return AfterJob::carry_on;
  ++state.errors;
  switch (*failure) {
    case FetchFailure::Throttled:
      state.rate.limit = halved_limit(state.rate.limit, timing);
      ++state.throttles;
      // Nothing here lowers throttles, so they add up over the download, successes in between or
      // not.
      if (state.throttles >= timing.throttle_limit) return AfterJob::finish;
      state.paused_until = now + timing.throttle_pause;
      return AfterJob::paused;
    case FetchFailure::StoreFailed:
      return AfterJob::finish;
    case FetchFailure::Transient:
    case FetchFailure::Rejected:
      return AfterJob::carry_on;
  }
  return AfterJob::carry_on;
}

void record_job_end(SegStats& stats, std::uint64_t index, const std::string& url,
                    std::optional<FetchFailure> failure) {
  stats.progress.erase(index);
  if (!failure) {
    ++stats.done;
    return;
  }
  stats.failed.insert(index);
  // Only a transient failure may be repaired later, from its address.
  if (*failure == FetchFailure::Transient) stats.failed_urls.insert_or_assign(index, url);
}

}  // namespace kq::segfast
