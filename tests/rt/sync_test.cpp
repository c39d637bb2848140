#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// Receivers count their wakes and report each count on `acks`.
Async<int> count_wakes(WatchReceiver<int> rx, int rounds, WatchSender<int>& acks, std::atomic<int>& total) {
  int wakes = 0;
  for (int i = 0; i < rounds; ++i) {
    const bool alive = co_await rx.changed();
    if (!alive) break;
    ++wakes;
    ++total;
    acks.send(0);
  }
  co_return wakes;
}

TEST(Watch, EverySendWakesEveryReceiverAlsoWithTheSameValue) {
  constexpr int kReceivers = 4;
  constexpr int kRounds = 3;
  auto body = []() -> Async<std::vector<Result<int>>> {
    WatchSender<int> tx(9);
    WatchSender<int> acks(0);
    auto ack_rx = acks.subscribe();
    std::atomic<int> total{0};
    std::vector<Task<int>> receivers;
    for (int i = 0; i < kReceivers; ++i)
      receivers.push_back(spawn(count_wakes(tx.subscribe(), kRounds, acks, total)));
    for (int round = 1; round <= kRounds; ++round) {
      co_await sleep_for(2ms);  // let the receivers park again
      tx.send(9);               // the value never changes
      while (total.load() < round * kReceivers) co_await ack_rx.changed();
    }
    co_return co_await join_all(std::move(receivers));
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok()) << got.message();
  for (const auto& r : *got) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), kRounds);
  }
}

TEST(Watch, VersionsAndClosing) {
  auto [tx, rx] = make_watch<int>(1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 1);
  tx.send(1);
  EXPECT_TRUE(rx.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new receiver has seen the current version";
  tx.send(2);
  tx.send(3);
  EXPECT_EQ(rx.borrow_and_mark(), 3);
  EXPECT_FALSE(rx.has_changed());

  // Closed with an unseen send: that send is still delivered, then closed.
  tx.send(4);
  { auto gone = std::move(tx); }
  auto seq = run([](WatchReceiver<int> rx) -> Async<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      const bool alive = co_await rx.changed();
      if (!alive) break;
      seen.push_back(rx.borrow());
    }
    co_return seen;
  }(rx));
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, (std::vector<int>{4}));
  EXPECT_TRUE(rx.closed());
}

TEST(Watch, ParkedReceiverSeesClose) {
  auto body = []() -> Async<bool> {
    auto tx = std::make_unique<WatchSender<int>>(0);
    auto rx = tx->subscribe();
    auto waiter = co_await spawn_child([](WatchReceiver<int> rx) -> Async<bool> {
      co_return co_await rx.changed();
    }(rx));
    co_await yield();
    tx.reset();
    auto r = co_await waiter.join();
    co_return r.ok() && !r.value();
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
}

TEST(Semaphore, TryAcquireNeverWaits) {
  struct Case {
    std::size_t permits;
    std::size_t held_before;
    bool expect_permit;
  };
  const std::vector<Case> cases = {{1, 0, true}, {1, 1, false}, {3, 2, true}, {3, 3, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::size_t>{c.permits, c.held_before}));
    Semaphore sem(c.permits);
    std::vector<Permit> held;
    for (std::size_t i = 0; i < c.held_before; ++i) held.push_back(std::move(*sem.try_acquire()));
    // From a task too: a waiting try_acquire would hang it (and the run limit would report it).
    auto got = run([](Semaphore sem) -> Async<bool> { co_return sem.try_acquire().has_value(); }(sem));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expect_permit);
    EXPECT_EQ(sem.available(), c.permits - c.held_before) << "a permit taken in the task went back";
  }
}

TEST(Semaphore, PermitsAreRaiiAndWakeWaiters) {
  Semaphore sem(1);
  {
    auto p = sem.try_acquire();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(sem.available(), 0u);
    Permit moved = std::move(*p);
    EXPECT_FALSE(p->held());
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_EQ(sem.available(), 1u);

  // Three waiters for one permit, each holding it across a yield: all get it in turn, never two at once.
  auto body = [](Semaphore sem) -> Async<std::vector<int>> {
    auto first = sem.try_acquire();
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> served{0};
    std::vector<Async<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back([](Semaphore sem, std::atomic<int>& inside, std::atomic<int>& max_inside,
                           std::atomic<int>& served) -> Async<void> {
        Permit p = co_await sem.acquire();
        int now = ++inside;
        if (now > max_inside) max_inside = now;
        co_await sleep_for(1ms);
        --inside;
        ++served;
      }(sem, inside, max_inside, served));
    }
    auto all = co_await spawn_child(join_all(std::move(waiters)));
    co_await sleep_for(2ms);
    int before_release = served.load();
    first.reset();
    co_await all.join();
    co_return std::vector<int>{before_release, served.load(), max_inside.load()};
  };
  auto got = run(body(sem));
  ASSERT_TRUE(got.ok());
  // Nobody served while the permit was held; then all three, one at a time.
  EXPECT_EQ(*got, (std::vector<int>{0, 3, 1}));
  EXPECT_EQ(sem.available(), 1u);
}

// The permits outlive the handle: a waiter parked on a semaphore whose handle is gone is still served.
TEST(Semaphore, WaiterIsServedAfterTheHandleIsGone) {
  auto body = []() -> Async<bool> {
    auto sem = std::make_unique<Semaphore>(1);
    auto held = sem->try_acquire();
    // The acquire is made while the handle exists but starts (lazily) and parks after it is gone.
    auto waiter = co_await spawn_child([](Async<Permit> acquire) -> Async<bool> {
      co_await sleep_for(1ms);
      Permit p = co_await std::move(acquire);
      co_return p.held();
    }(sem->acquire()));
    sem.reset();
    co_await sleep_for(3ms);  // the waiter is parked now
    held.reset();
    auto r = co_await waiter.join();
    co_return r.ok() && r.value();
  };
  auto got = run(body());
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace kq::rt
