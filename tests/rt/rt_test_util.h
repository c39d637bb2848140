#pragma once
// Helpers shared by the run-time tests: a bounded block_on, a strand yield, a gate, and shutdown of
// the shared run time when the test program ends.
#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace kq::rt::testing {

using namespace std::chrono_literals;

// No test may hang: every test body runs under this limit (a hang shows up as kTimedOut).
inline constexpr auto kTestLimit = 20s;

template <class T>
kq::Result<T> run(Async<T> body) {
  auto outer = block_on(with_deadline(kTestLimit, std::move(body)));
  if (!outer.ok()) return outer.error();
  return std::move(outer).value();
}

// Lets every other handler queued on the caller's strand run first.
inline Async<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

inline Async<void> wait_open(WatchReceiver<bool> rx) {
  for (;;) {
    if (rx.borrow()) break;
    const bool alive = co_await rx.changed();
    if (!alive) break;
  }
}

// A one-way door: wait() returns once open() has been called (before or after).
class Gate {
 public:
  void open() { tx_.send(true); }
  // Subscribes at once (coroutines start lazily, maybe after the gate is gone); a gate that is
  // destroyed unopened releases its waiters too.
  Async<void> wait() { return wait_open(tx_.subscribe()); }


 private:
  WatchSender<bool> tx_{false};
};

class ShutdownAtExit : public ::testing::Environment {
 public:
  void TearDown() override { shutdown(); }
};

inline ::testing::Environment* const kShutdownEnv = ::testing::AddGlobalTestEnvironment(new ShutdownAtExit);

}  // namespace kq::rt::testing
