/*
 * Checks the downloader's decision rules without a network or a running task. The tests build a
 * DownloadState or FragmentQueue, pass in times, byte counts and job results as plain arguments,
 * and read the changed state back. The queue picks the next fragment, take_startable combines it
 * with the request cap, the rate rule moves the limit at a tick, and the end of a job updates both
 * state and statistics. No test sleeps: later moments are made by adding to a time taken at the
 * start.
 */
#include "segfast/download/rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace kq::segfast {
namespace {

using namespace std::chrono_literals;

// The default timing, not the scaled one, so the expected numbers below follow from the real
// constants.
const SegTiming kTiming{};

// Empties the queue, so the result shows the order of everything still pending.
std::vector<std::uint64_t> take_all(FragmentQueue& q) {
  std::vector<std::uint64_t> order;
  while (auto next = q.take_next()) order.push_back(*next);
  return order;
}

TEST(FragmentQueue, SearchesUpwardFromTheCursorAndWraps) {
  {
    FragmentQueue q(3, 2);
    EXPECT_EQ(take_all(q), (std::vector<std::uint64_t>{2, 0, 1}));
    EXPECT_TRUE(q.empty());
  }
  {
    FragmentQueue q(6, 0);
    EXPECT_EQ(q.take_next(), 0u);
    EXPECT_EQ(q.take_next(), 1u);
    // Index 4 is pending, so the cursor jumps there and one bonus is granted. The search then
    // takes 4 and 5, wraps round, and finishes with 2 and 3.
    q.want(4);
    EXPECT_EQ(q.bonus(), 1u);
    EXPECT_EQ(take_all(q), (std::vector<std::uint64_t>{4, 5, 2, 3}));
    EXPECT_EQ(q.bonus(), 0u) << "a start spends the bonus";
  }
  {
    SCOPED_TRACE("a start beyond the list wraps to the lowest");
    FragmentQueue q(3, 9);
    EXPECT_EQ(take_all(q), (std::vector<std::uint64_t>{0, 1, 2}));
  }
}

TEST(FragmentQueue, WantedIndexThatIsNoLongerPendingMovesTheCursorWithoutBonus) {
  FragmentQueue q(10, 0);
  for (int i = 0; i < 4; ++i) q.take_next();  // 0..3 started
  q.want(2);
  EXPECT_EQ(q.cursor(), 2u);
  EXPECT_EQ(q.bonus(), 0u);
  // The cursor is at 2, but 2 and 3 have been started, so the search goes up to 4.
  EXPECT_EQ(q.take_next(), 4u);
}

TEST(TakeStartable, CapBonusAndPause) {
  const auto t0 = rt::Clock::now();
  DownloadState st(10, 0, t0, kTiming);
  // The second argument is the number of running requests. None are running and the warm-up cap is
  // 3, so three indices come back.
  EXPECT_EQ(take_startable(st, 0, false, kTiming), (std::vector<std::uint64_t>{0, 1, 2})) << "warm-up cap";
  EXPECT_TRUE(take_startable(st, 3, false, kTiming).empty());

  st.queue.want(7);
  // Three running requests fill the cap; the bonus for 7 allows one more.
  EXPECT_EQ(take_startable(st, 3, false, kTiming), (std::vector<std::uint64_t>{7})) << "cap + 1";
  EXPECT_TRUE(take_startable(st, 4, false, kTiming).empty()) << "the bonus is spent";
  st.queue.want(7);
  EXPECT_TRUE(take_startable(st, 4, false, kTiming).empty()) << "7 is no longer pending";
  st.queue.want(9);
  EXPECT_TRUE(take_startable(st, 3, true, kTiming).empty()) << "paused";
  EXPECT_EQ(take_startable(st, 3, false, kTiming), (std::vector<std::uint64_t>{9})) << "the bonus outlives a pause";

  st.warming_up = false;
  // The warm-up is over, so one slot is free beside three running requests. The cursor has passed
  // 9, the last index, and wraps to 3, the lowest one still pending.
  EXPECT_EQ(take_startable(st, 3, false, kTiming), (std::vector<std::uint64_t>{3})) << "limit 4 after the warm-up";
}

TEST(RequestCap, WarmUpThenTheLimitUpToFourteen) {
  DownloadState st(1, 0, rt::Clock::now(), kTiming);
  const struct {
    bool warming_up;
    std::size_t limit;
    std::size_t cap;
  } cases[] = {{true, 16, 3}, {true, 2, 3}, {false, 2, 2}, {false, 4, 4}, {false, 14, 14}, {false, 15, 14}, {false, 16, 14}};
  for (const auto& c : cases) {
    st.warming_up = c.warming_up;
    st.rate.limit = c.limit;
    EXPECT_EQ(request_cap(st, kTiming), c.cap) << c.warming_up << " " << c.limit;
  }
}

TEST(RateRule, FourCasesWithStrictBoundaries) {
  const double prev = 1000.0;
  // Computed from the same factor that the rule uses, so the boundary is hit exactly, without a
  // rounding difference.
  const double slower = kTiming.slower_factor * prev;  // exactly 0.75 × prev
  const double faster = kTiming.faster_factor * prev;  // exactly 1.08 × prev, as the rule computes it
  const struct Case {
    const char* name;
    RateState before;
    double rate;
    std::uint32_t errors;
    std::size_t limit;
    bool rising;
  } cases[] = {
      {"first measurement raises", {4, 0.0, false}, 1.0, 0, 6, true},
      {"nothing measured halves", {4, 0.0, false}, 0.0, 0, 2, false},
      {"a failure halves", {14, prev, true}, 2 * prev, 1, 7, false},
      {"halving 5", {5, prev, false}, slower - 1, 0, 2, false},
      {"halving 6", {6, prev, false}, slower - 1, 0, 3, false},
      {"halving 7", {7, prev, false}, slower - 1, 0, 3, false},
      {"halving 14", {14, prev, false}, slower - 1, 0, 7, false},
      {"halving 16", {16, prev, false}, slower - 1, 0, 8, false},
      {"exactly 0.75x is not slower", {8, prev, false}, slower, 0, 8, false},
      {"exactly 0.75x while rising lowers", {8, prev, true}, slower, 0, 6, false},
      {"flat while rising lowers by 2", {10, prev, true}, prev, 0, 8, false},
      {"lowering stops at 2", {3, prev, true}, prev, 0, 2, false},
      {"flat while not rising keeps", {10, prev, false}, prev, 0, 10, false},
      {"exactly 1.08x while rising is not faster", {10, prev, true}, faster, 0, 10, false},
      {"exactly 1.08x is not faster", {10, prev, false}, faster, 0, 10, false},
      {"above 1.08x raises", {10, prev, false}, faster + 1, 0, 12, true},
      {"raising 15", {15, prev, true}, 2 * prev, 0, 16, true},
      {"raising stops at 16", {16, prev, true}, 2 * prev, 0, 16, true},
  };
  // Raising adds 2 up to 16, lowering takes 2 off down to 2, and halving rounds down, so 7 becomes
  // 3. A failure halves even when the rate has doubled. While rising, an unchanged rate lowers the
  // limit, whereas exactly 1.08 times the old rate keeps it; both end the rising. The measured
  // rate is stored in each case, as the base for the next one.
  for (const Case& c : cases) {
    RateState s = c.before;
    apply_rate_rule(s, c.rate, c.errors, kTiming);
    EXPECT_EQ(s.limit, c.limit) << c.name;
    EXPECT_EQ(s.rising, c.rising) << c.name;
    EXPECT_EQ(s.prev_rate, c.rate) << c.name;
  }
}

TEST(OnTick, MeasuresTheByteDeltaOverTheTimeSinceTheLastTick) {
  const auto t0 = rt::Clock::now();
  DownloadState st(1, 0, t0, kTiming);
  // The state begins with 0 bytes at t0, so 4000 bytes in 2 s give 2000 per second, and the first
  // measurement raises the limit from 4 to 6.
  EXPECT_DOUBLE_EQ(on_tick(st, 4000, t0 + 2s, false, kTiming), 2000.0);
  EXPECT_EQ(st.rate.limit, 6u);
  EXPECT_EQ(st.tick_bytes, 4000u);
  EXPECT_EQ(st.tick_start, t0 + 2s);

  SCOPED_TRACE("paused: only the counters move");
  st.errors = 3;
  // Bytes and start time move on during a pause, so the next tick does not measure across it. The
  // earlier rate of 2000 stays as the base, and the errors are cleared.
  EXPECT_EQ(on_tick(st, 9000, t0 + 4s, true, kTiming), 0.0);
  EXPECT_EQ(st.rate.limit, 6u);
  EXPECT_EQ(st.rate.prev_rate, 2000.0);
  EXPECT_EQ(st.errors, 0u);
  EXPECT_EQ(st.tick_bytes, 9000u);
  EXPECT_EQ(st.tick_start, t0 + 4s);

  SCOPED_TRACE("a counter that went back measures 0; no time divides by the minimum");
  // 100 is below the 9000 noted before, so the rate is 0 and not a huge unsigned difference; the
  // limit is halved from 6 to 3.
  EXPECT_EQ(on_tick(st, 100, t0 + 4s, false, kTiming), 0.0);
  EXPECT_EQ(st.rate.limit, 3u);
  // An elapsed time of zero is replaced by 10 ms, so 100 bytes give 10,000 per second.
  EXPECT_DOUBLE_EQ(measured_rate(100, 0s, kTiming), 100 / 0.01);
}

TEST(JobEnd, EachClassChangesStateAndStatistics) {
  using F = FetchFailure;
  const struct Case {
    const char* name;
    std::optional<F> failure;
    AfterJob after;
    std::size_t limit;       // from 8
    std::uint32_t errors;
    std::uint32_t throttles;
    std::uint64_t done;
    bool failed;
    bool repairable;  // in failed_urls
  } cases[] = {
      {"stored", std::nullopt, AfterJob::carry_on, 8, 0, 0, 1, false, false},
      {"transient", F::Transient, AfterJob::carry_on, 8, 1, 0, 0, true, true},
      {"rejected", F::Rejected, AfterJob::carry_on, 8, 1, 0, 0, true, false},
      {"throttled", F::Throttled, AfterJob::paused, 4, 1, 1, 0, true, false},
      {"store failed", F::StoreFailed, AfterJob::finish, 8, 1, 0, 0, true, false},
  };
  const auto now = rt::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state begins one second in the past, so an untouched paused_until can be told from one
    // set by this job.
    DownloadState st(10, 0, now - 1s, kTiming);
    st.rate.limit = 8;
    SegStats stats;
    stats.progress[5] = now;
    // A second running fragment, to show that the end of 5 removes nothing but its own entry.
    stats.progress[6] = now;
    record_job_end(stats, 5, "http://x/5.ts", c.failure);
    EXPECT_EQ(on_job_end(st, c.failure, now, kTiming), c.after);
    // The first end closes the warm-up whatever its result, a failure included.
    EXPECT_FALSE(st.warming_up);
    // Throttling halves the limit at once, from 8 to 4. The other failures just raise the error
    // count, which the next tick takes into account.
    EXPECT_EQ(st.rate.limit, c.limit);
    EXPECT_EQ(st.errors, c.errors);
    EXPECT_EQ(st.throttles, c.throttles);
    EXPECT_EQ(st.paused_until, c.after == AfterJob::paused ? now + kTiming.throttle_pause : now - 1s);
    EXPECT_FALSE(stats.progress.contains(5));
    EXPECT_TRUE(stats.progress.contains(6));
    EXPECT_EQ(stats.done, c.done);
    EXPECT_EQ(stats.failed.contains(5), c.failed);
    EXPECT_EQ(stats.failed_urls.contains(5), c.repairable);
    if (c.repairable) {
      EXPECT_EQ(stats.failed_urls[5], "http://x/5.ts");
    }
  }
}

// The limit is halved by the third throttle as well, 16 to 8 to 4 to 2, but the answer is then
// finish and no longer paused.
TEST(JobEnd, TheThirdThrottleFinishes) {
  const auto now = rt::Clock::now();
  DownloadState st(10, 0, now, kTiming);
  st.rate.limit = 16;
  const AfterJob expected[] = {AfterJob::paused, AfterJob::paused, AfterJob::finish};
  const std::size_t limits[] = {8, 4, 2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(on_job_end(st, FetchFailure::Throttled, now, kTiming), expected[i]) << i;
    EXPECT_EQ(st.rate.limit, limits[i]) << i;
  }
  EXPECT_EQ(st.throttles, 3u);
}

}  // namespace
}  // namespace kq::segfast
