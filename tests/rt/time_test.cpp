/*
 * Tests Interval, with_deadline and sleep_for against the real clock. Since a loaded machine can
 * run late, the checks compare order, whole multiples of the period or final results, not exact
 * elapsed times. The scenarios run as coroutines that hand their times, flags or results back, and
 * the test thread asserts on them.
 */
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/task.h"
#include "rt/time.h"
#include "rt_test_util.h"

namespace kq::rt {
namespace {

using namespace std::chrono_literals;
using testing::run;

struct TickLog {
  TimePoint origin;        // the schedule's first tick
  TimePoint stall_end;     // when the caller came back after missing ticks
  std::vector<TimePoint> ticks;
};

constexpr Duration kPeriod = 10ms;

TEST(Interval, MissedTicksAreSkippedNotBunched) {
  auto body = []() -> Async<TickLog> {
    Interval iv(co_await asio::this_coro::executor, kPeriod);
    TickLog log;
    log.origin = iv.next();
    // This is 5 * 10 + 5 = 55 ms; the half period aims the end of the stall between two grid
    // points.
    co_await sleep_for(kPeriod * 5 + kPeriod / 2);  // misses about five ticks
    log.stall_end = Clock::now();
    for (int i = 0; i < 3; ++i) log.ticks.push_back(co_await iv.tick());
    co_return log;
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok()) << got.message();
  const TickLog& log = *got;
  ASSERT_EQ(log.ticks.size(), 3u);
  // The late tick is delivered once ...
  EXPECT_EQ(log.ticks[0], log.origin);
  // ... and the next one is on the original grid, but after the stall, not one of the missed ones.
  EXPECT_GT(log.ticks[1], log.stall_end);
  // If the stall ends 45 ms after origin, the second tick may be origin plus 50 ms or a later
  // multiple of 10 ms. Testing the remainder leaves room for more skipped ticks on a slow machine.
  EXPECT_EQ((log.ticks[1] - log.origin) % kPeriod, Duration::zero());
  EXPECT_GT(log.ticks[2], log.ticks[1]);
  EXPECT_EQ((log.ticks[2] - log.ticks[1]) % kPeriod, Duration::zero());
}

TEST(Interval, FirstDelayAndDue) {
  auto body = []() -> Async<std::vector<bool>> {
    // The third argument is the delay of the first tick, so 0 ms makes it due at once; the one
    // after is 60 s away and cannot be due yet.
    Interval iv(co_await asio::this_coro::executor, 60s, 0ms);
    std::vector<bool> due;
    due.push_back(iv.due());
    co_await iv.tick();
    due.push_back(iv.due());
    co_return due;
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, (std::vector<bool>{true, false}));
}

// A period scaled down to nothing (or below) must not break the schedule: each tick is due at once.
TEST(Interval, ZeroOrNegativePeriodTicksAtOnce) {
  for (const Duration period : {Duration::zero(), -kPeriod}) {
    auto body = [](Duration period) -> Async<std::vector<bool>> {
      Interval iv(co_await asio::this_coro::executor, period, 0ms);
      co_await sleep_for(1ms);  // the first tick is late
      std::vector<bool> due;
      for (int i = 0; i < 3; ++i) {
        const TimePoint before = Clock::now();
        const TimePoint fired = co_await iv.tick();
        // A tick time no later than the moment before the call means the tick was already due and
        // had nothing to wait for.
        due.push_back(fired <= before);
      }
      co_return due;
    };
    auto got = run(body(period));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, (std::vector<bool>{true, true, true}));
  }
}

TEST(Deadline, ResultOrTimedOut) {
  struct Case {
    const char* name;
    Duration limit;
    std::function<Async<int>(std::atomic<int>&)> work;
    bool ok;
    std::string text;  // the value as text, or the error
    int work_finished;
  };
  const std::vector<Case> cases = {
      {"completes well within", 20s,
       [](std::atomic<int>& fin) -> Async<int> {
         co_await sleep_for(1ms);
         ++fin;
         co_return 5;
       },
       true, "5", 1},
      {"expires; the work is aborted", 5ms,
       [](std::atomic<int>& fin) -> Async<int> {
         co_await sleep_for(60s);
         ++fin;
         co_return 5;
       },
       false, kTimedOut, 0},
      {"ready at once beats a zero limit", 0ms,
       [](std::atomic<int>& fin) -> Async<int> {
         ++fin;
         co_return 8;
       },
       true, "8", 1},
      {"work fails in time", 20s,
       [](std::atomic<int>&) -> Async<int> {
         co_await sleep_for(1ms);
         throw std::runtime_error("bad");
       },
       false, std::string(kTaskFailed) + ": bad", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished{0};
    // run puts its own 20 s limit around the one under test, so a failure of got belongs to the
    // outer limit and the Result inside it to the case.
    auto got = run(with_deadline(c.limit, c.work(finished)));
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_EQ(got->ok(), c.ok);
    EXPECT_EQ(c.ok ? std::to_string(got->value()) : got->message(), c.text);
    EXPECT_EQ(finished.load(), c.work_finished);
  }
}

TEST(Sleep, AbortEndsASleep) {
  auto task = spawn(sleep_for(60s));
  // The abort can come before the sleep has begun; the task must still end with kAborted, long
  // before the 60 s are over.
  task.abort();
  auto got = run(task.join());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->message(), kAborted);
}

}  // namespace
}  // namespace kq::rt
