/*
 * Tests tasks from spawn to join: aborts at different kinds of wait, results and failures, dropped
 * handles, join_all, first_ready and shutdown. The test thread drives coroutines through run,
 * whose time limit turns a task that fails to stop into a failed assertion and not a hang. Joins
 * made through run come back in two layers: the outer Result belongs to that limit, the inner one
 * to the task. The shutdown test stops the run time that the other tests share and relies on the
 * next run to start it again.
 */
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/blocking.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace kq::rt {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::run;
using testing::yield;

// Context a looping task parks in between its "requests".
struct Parking {
  WatchSender<int> never_sent{0};
  Semaphore empty{0};
  BlockingPool pool{1};
  Gate release_job;
};

struct AbortCase {
  const char* name;
  std::function<Async<void>(Parking&)> park;
};

// The count goes up before it is sent, so a watcher that reads n knows that n requests have
// started.
Async<void> start_request(std::atomic<int>& started, WatchSender<int>& progress) {
  progress.send(++started);
  co_return;
}

// A loop that starts a request, then parks; it would go on starting requests forever.
Async<void> request_loop(Parking& parking, std::function<Async<void>(Parking&)> park, int park_after,
                         std::atomic<int>& started, WatchSender<int>& progress) {
  for (;;) {
    co_await start_request(started, progress);
    // With park_after 3, rounds one and two go straight on and the third parks; with 0 each round
    // calls park.
    if (started.load() >= park_after) co_await park(parking);
  }
}

TEST(TaskAbort, AbortedLoopStartsNoNewRequest) {
  const std::vector<AbortCase> cases = {
      {"sleep", [](Parking&) { return sleep_for(60s); }},
      {"watch", [](Parking& p) -> Async<void> {
         auto rx = p.never_sent.subscribe();
         co_await rx.changed();
       }},
      {"semaphore", [](Parking& p) -> Async<void> { co_await p.empty.acquire(); }},
      {"running blocking job", [](Parking& p) -> Async<void> {
         // The job copies this pointer because it can outlive the coroutine: the abort ends the
         // waiter while the job still runs, and a reference to a local here would dangle.
         Gate* gate = &p.release_job;
         auto r = co_await run_blocking(p.pool, [gate] {
           // Blocks its pool thread until the test ends.
           block_on(gate->wait()).ok();
         });
         (void)r;
       }},
      {"child join", [](Parking&) -> Async<void> {
         auto child = co_await spawn_child(sleep_for(60s));
         co_await child.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parking parking;
    std::atomic<int> started{0};
    WatchSender<int> progress(0);
    auto rx = progress.subscribe();
    constexpr int kParkAfter = 3;
    auto task = spawn(request_loop(parking, c.park, kParkAfter, started, progress));
    // The third count is sent just before the loop parks, so the abort may land slightly before
    // the park or during it; in both cases a fourth request must not start.
    auto seen = run([](WatchReceiver<int> rx) -> Async<int> {
      while (rx.borrow() < kParkAfter) co_await rx.changed();
      co_return rx.borrow();
    }(rx));
    ASSERT_TRUE(seen.ok()) << seen.message();
    ASSERT_EQ(*seen, kParkAfter);

    task.abort();
    auto joined = run(task.join());
    ASSERT_TRUE(joined.ok()) << joined.message();
    EXPECT_FALSE(joined->ok());
    EXPECT_EQ(joined->message(), kAborted);
    EXPECT_EQ(started.load(), kParkAfter);
    // Frees the pool thread in the blocking-job case, where the aborted loop has left its job
    // waiting on this gate.
    parking.release_job.open();
  }
}

TEST(TaskAbort, AbortBeforeFirstAwaitStopsAtIt) {
  std::atomic<int> started{0};
  WatchSender<int> progress(0);
  Parking parking;
  // The loop only yields between requests; only the abort can stop it, at its next await.
  auto task = spawn(request_loop(parking, [](Parking&) { return yield(); }, 0, started, progress));
  task.abort();
  auto joined = run(task.join());
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->message(), kAborted);
  // The count at the abort depends on timing, so the test fixes no number and checks that it stays
  // put for 20 ms.
  const int at_end = started.load();
  auto again = run(sleep_for(20ms));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(started.load(), at_end);
}

TEST(TaskAbort, AbortFromManyThreadsAndAfterEndIsHarmless) {
  auto task = spawn([]() -> Async<int> { co_return 5; }());
  auto joined = run(task.join());
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->ok());
  EXPECT_EQ(joined->value(), 5);

  auto sleeper = spawn(sleep_for(60s));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { sleeper.abort(); });
  for (auto& t : threads) t.join();
  task.abort();
  auto slept = run(sleeper.join());
  ASSERT_TRUE(slept.ok());
  EXPECT_EQ(slept->message(), kAborted);
}

TEST(Task, ResultsAndFailures) {
  struct Case {
    const char* name;
    std::function<Async<int>()> body;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"value", []() -> Async<int> { co_return 41 + 1; }, true, "42"},
      {"throws", []() -> Async<int> {
         co_await yield();
         throw std::runtime_error("boom");
       }, false, std::string(kTaskFailed) + ": boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = spawn(c.body());
    auto joined = run(task.join());
    ASSERT_TRUE(joined.ok());
    ASSERT_EQ(joined->ok(), c.ok);
    EXPECT_EQ(c.ok ? std::to_string(joined->value()) : joined->message(), c.text);
    // The first join took the result out, so the second must answer with an error and not wait.
    auto second = run(task.join());
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->ok()) << "a result is handed over once";
  }
}

TEST(Task, DroppedChildIsAbortedDroppedSpawnRunsOn) {
  std::atomic<int> child_done{0};
  std::atomic<int> detached_done{0};
  Gate gate;
  auto body = [&]() -> Async<void> {
    // The wake from the gate may beat the abort; the abort then takes effect at the next await.
    auto after_gate = [&gate](std::atomic<int>& done) -> Async<void> {
      // The reference to gate lives in the lambda object, not in the coroutine frame, so
      // after_gate is declared outside the block below and outlives both coroutines.
      co_await gate.wait();
      co_await yield();
      ++done;
    };
    {
      auto child = co_await spawn_child(after_gate(child_done));
      auto detached = spawn(after_gate(detached_done));
      // Gives the child, which shares this strand, a turn to reach the gate before its handle is
      // dropped.
      co_await yield();
    }
    gate.open();
    // Give both a chance to run past the gate.
    for (int i = 0; i < 50 && detached_done.load() == 0; ++i) co_await sleep_for(2ms);
    co_await sleep_for(5ms);
  };
  ASSERT_TRUE(run(body()).ok());
  EXPECT_EQ(detached_done.load(), 1);
  EXPECT_EQ(child_done.load(), 0);
}

TEST(JoinAll, ResultsInGivenOrderWhateverTheEndOrder) {
  // Task i waits for gate i; the gates open in reverse, so the tasks end in reverse order.
  constexpr int kN = 5;
  std::vector<Gate> gates(kN);
  std::vector<int> end_order;
  auto body = [&]() -> Async<std::vector<kq::Result<int>>> {
    std::vector<Async<int>> works;
    for (int i = 0; i < kN; ++i) {
      // The lambda captures nothing and takes its state as parameters: the closure dies at the end
      // of this statement, before the lazy coroutine runs, while parameters live in the
      // coroutine's frame.
      works.push_back([](Gate& g, int i, std::vector<int>& order) -> Async<int> {
        co_await g.wait();
        order.push_back(i);
        // Thrown after the push, so the failing task still appears in end_order; its error must
        // fill slot 2 and leave the other results alone.
        if (i == 2) throw std::runtime_error("two fails");
        co_return i * 10;
      }(gates[i], i, end_order));
    }
    auto opener = co_await spawn_child([](std::vector<Gate>& gs) -> Async<void> {
      for (int i = static_cast<int>(gs.size()) - 1; i >= 0; --i) {
        gs[i].open();
        // The pause lets one task finish before the next gate opens, which makes the end order 4,
        // 3, 2, 1, 0.
        co_await sleep_for(1ms);
      }
    }(gates));
    co_return co_await join_all(std::move(works));
  };
  auto out = run(body());
  ASSERT_TRUE(out.ok()) << out.message();
  ASSERT_EQ(out->size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) {
    SCOPED_TRACE(i);
    const auto& r = (*out)[i];
    if (i == 2) {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), i * 10);
    }
  }
  EXPECT_EQ(end_order, (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(FirstReady, LowestReadyIndexWins) {
  struct Case {
    std::vector<bool> sent;  // which channels have an unseen send before the wait
    std::size_t expect;
  };
  const std::vector<Case> cases = {
      {{true, true, true}, 0}, {{false, true, true}, 1}, {{false, false, true}, 2}, {{true, false, true}, 0}};
  for (const auto& c : cases) {
    std::vector<WatchSender<int>> txs;
    std::vector<WatchReceiver<int>> rxs;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      txs.emplace_back(0);
      rxs.push_back(txs.back().subscribe());
    }
    // Sends follow the subscriptions, because a new receiver counts the current version as seen.
    // For false, true, true the channels 1 and 2 are ready and index 1 wins.
    for (std::size_t i = 0; i < c.sent.size(); ++i)
      if (c.sent[i]) txs[i].send(1);
    auto got = run(first_ready(rxs[0].source(), rxs[1].source(), rxs[2].source()));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expect);
  }
}

// A list built at run time may be empty: the wait must not park for ever.
TEST(FirstReady, EmptyListAnswersAtOnce) {
  auto got = run(first_ready(std::vector<detail::WaitSource>{}));
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, 0u);
}

TEST(FirstReady, WaitsForTheFirstEvent) {
  auto body = []() -> Async<std::size_t> {
    WatchSender<int> a(0), b(0);
    auto ra = a.subscribe();
    auto rb = b.subscribe();
    auto sender = co_await spawn_child([](WatchSender<int>& b) -> Async<void> {
      co_await sleep_for(5ms);
      b.send(7);
    }(b));
    co_return co_await first_ready(ra.source(), rb.source());
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1u);
}

}  // namespace
}  // namespace kq::rt

namespace kq::rt {
namespace {

TEST(Shutdown, ParkedTasksStayInertAndTheRunTimeRestarts) {
  auto sender = std::make_unique<WatchSender<int>>(0);
  auto parked = spawn([](WatchReceiver<int> rx) -> Async<bool> {
    const bool alive = co_await rx.changed();
    co_return alive;
  }(sender->subscribe()));
  auto sleeper = spawn(sleep_for(60s));
  ASSERT_TRUE(run(yield()).ok());
  // Both tasks are unfinished here; their handles and the sender stay in the test after the run
  // time has stopped.
  shutdown();
  // Touching what the stopped run time left behind is harmless: nothing resumes.
  sender->send(1);
  sender.reset();
  parked.abort();
  sleeper.abort();
  // Neither the send, the closing of the channel nor the abort may finish the task.
  EXPECT_FALSE(parked.ready());
  // A fresh run time serves new work.
  auto again = run([]() -> Async<int> {
    co_await sleep_for(1ms);
    co_return 3;
  }());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, 3);
}

}  // namespace
}  // namespace kq::rt
