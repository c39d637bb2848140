/*
 * Checks what the awaiting side of run_blocking gets when a job completes, throws, meets a stopped
 * pool or loses its waiter to an abort. Fixture supplies a one-thread pool and a gate that keeps
 * that thread busy, so a test decides whether a job is queued or running when the abort comes. In
 * the tests that use it, the final check on the job comes after hold is opened and the pool
 * stopped.
 */
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/blocking.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt_test_util.h"

namespace kq::rt {
namespace {

using testing::Gate;
using testing::run;
using testing::yield;

struct Outcome {
  bool ok;
  int value;
  bool job_ran;
};

// A single-thread pool whose thread can be held busy, so a second job stays queued.
struct Fixture {
  BlockingPool pool{1};
  Gate hold;
  std::atomic<bool> job_ran{false};

  // The gate wait blocks the pool's one thread until hold opens, so a job submitted next stays in
  // the queue.
  void occupy_pool() {
    pool.submit([this] { block_on(hold.wait()).ok(); });
  }
  Async<Result<int>> job(std::function<int()> f) {
    return run_blocking(pool, [this, f] {
      // Set before f runs, so a job that throws still counts as run.
      job_ran = true;
      return f();
    });
  }
};

TEST(RunBlocking, ReportsDidNotCompleteUnlessTheJobRanToItsEnd) {
  struct Case {
    const char* name;
    std::function<Async<Result<int>>(Fixture&)> body;
    Outcome expect;
  };
  const std::vector<Case> cases = {
      {"completes", [](Fixture& f) { return f.job([] { return 7; }); }, {true, 7, true}},
      {"throws", [](Fixture& f) { return f.job([]() -> int { throw std::runtime_error("disk"); }); },
       {false, 0, true}},
      {"pool stopped before submit",
       [](Fixture& f) {
         f.pool.stop();
         return f.job([] { return 1; });
       },
       {false, 0, false}},
      {"cancelled while queued",
       [](Fixture& f) -> Async<Result<int>> {
         f.occupy_pool();
         // The child runs on this strand first and parks on its queued job; the abort comes after.
         auto child = co_await spawn_child(f.job([] { return 1; }));
         co_await yield();
         child.abort();
         auto joined = co_await child.join();
         // Opened after the join, because a freed pool thread could otherwise start the queued job
         // before the abort reached it.
         f.hold.open();
         // One pool thread runs jobs in order: once this later job has run, a skipped one would have too.
         auto drained = co_await run_blocking(f.pool, [] { return 0; });
         if (!drained.ok()) co_return drained.error();
         co_return joined.ok() ? std::move(joined).value() : Result<int>(joined.error());
       },
       {false, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto got = run(c.body(f));
    ASSERT_TRUE(got.ok()) << got.message();
    ASSERT_EQ(got->ok(), c.expect.ok) << (got->ok() ? "" : got->message());
    if (c.expect.ok) {
      EXPECT_EQ(got->value(), c.expect.value);
    } else {
      // A throw, a stopped pool and a cancelled wait give this same message; the exception's own
      // text does not come through.
      EXPECT_EQ(got->message(), kNotCompleted);
    }
    // The gate opens before the stop so that a job blocked on it can end. One case has already
    // stopped the pool, so stop() must bear a second call.
    f.hold.open();
    f.pool.stop();
    EXPECT_EQ(f.job_ran.load(), c.expect.job_ran);
  }
}

TEST(RunBlocking, VoidJobsAndTheSharedPool) {
  std::atomic<int> calls{0};
  auto body = [&]() -> Async<Status> {
    co_return co_await run_blocking([&] { ++calls; });
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->ok());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GE(blocking_pool().size(), 2u);
}

TEST(RunBlocking, RunningJobOutlivesItsAbortedWaiter) {
  Fixture f;
  std::atomic<bool> finished{false};
  Gate started;
  auto body = [&]() -> Async<Result<int>> {
    auto child = co_await spawn_child(run_blocking(f.pool, [&] {
      started.open();
      block_on(f.hold.wait()).ok();
      finished = true;
      return 3;
    }));
    // Without this wait the abort could find the job still queued, and a skipped job would never
    // set finished.
    co_await started.wait();
    child.abort();
    auto joined = co_await child.join();
    co_return joined.ok() ? std::move(joined).value() : Result<int>(joined.error());
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->message(), kNotCompleted);
  // The waiter has its answer while the job is still blocked on hold.
  EXPECT_FALSE(finished.load());
  f.hold.open();
  f.pool.stop();
  EXPECT_TRUE(finished.load()) << "a started job runs to its end";
}

}  // namespace
}  // namespace kq::rt
