/*
 * Tests two ways of racing requests: race_stall_watch, which reports whether a request or its
 * stall watch finished first, and first_success, which takes the first good answer of two. Gates
 * decide the order of finish, and atomic counters show which coroutines got past their gate. The
 * stall race leaves the request alive to be joined later, while the hedge aborts the slower
 * request once a success is in.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/race.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt_test_util.h"

namespace kq::rt {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::run;
using testing::yield;

// A controllable request: answers `answer` once its gate opens.
Async<Result<int>> request(Gate& gate, Result<int> answer, std::atomic<int>& answered) {
  co_await gate.wait();
  // A second await after the gate gives an abort a place to take effect before the answer is
  // counted.
  co_await yield();
  ++answered;
  co_return answer;
}

Async<void> stall_watch(Gate& gate) { co_await gate.wait(); }

enum class Open { kNone, kRequest, kWatch, kBoth };

TEST(StallRace, RequestKeepsRunningWhenTheWatchWins) {
  struct Case {
    const char* name;
    Open before;  // gates open before the race starts
    Open during;  // gate opened while the race waits
    StallRace expect;
  };
  const std::vector<Case> cases = {
      {"watch first", Open::kNone, Open::kWatch, StallRace::kStalled},
      {"request first", Open::kNone, Open::kRequest, StallRace::kEnded},
      {"both ready: the request counts", Open::kBoth, Open::kNone, StallRace::kEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      StallRace race;
      bool request_ready_after;
      int answer;
      int watch_after;
    };
    auto body = [](const Case& c) -> Async<Seen> {
      Gate req_gate, watch_gate;
      std::atomic<int> answered{0};
      std::atomic<int> watch_after{0};
      auto open = [&](Open o) {
        if (o == Open::kRequest || o == Open::kBoth) req_gate.open();
        if (o == Open::kWatch || o == Open::kBoth) watch_gate.open();
      };
      auto a = co_await spawn_child(request(req_gate, Result<int>(42), answered));
      open(c.before);
      if (c.before == Open::kBoth) {
        // Let both finish before racing, so both are ready when the race looks.
        while (!a.ready()) co_await yield();
      }
      // Created but not spawned: the coroutine is lazy and is handed over to the race. The counter
      // rises if the watch runs on past its gate, which an aborted one must not do.
      auto watch = [](Gate& g, std::atomic<int>& after) -> Async<void> {
        co_await stall_watch(g);
        co_await yield();
        ++after;
      }(watch_gate, watch_after);
      auto opener = co_await spawn_child([](std::function<void(Open)> open, Open o) -> Async<void> {
        co_await sleep_for(2ms);
        open(o);
      }(open, c.during));
      // The task is passed without a move, so the request still belongs to this body and can be
      // joined after a stall.
      StallRace r = co_await race_stall_watch(a, std::move(watch));
      // Read before req_gate opens below, or a stalled request could look ready.
      bool ready_after = a.ready();
      req_gate.open();  // the stalled request answers late and is harvested
      auto harvested = co_await a.join();
      co_await sleep_for(2ms);
      int value = harvested.ok() && harvested->ok() ? harvested->value() : -1;
      co_return Seen{r, ready_after, value, watch_after.load()};
    };
    auto got = run(body(c));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->race, c.expect);
    EXPECT_EQ(got->request_ready_after, c.expect == StallRace::kEnded);
    EXPECT_EQ(got->answer, 42) << "the request's answer can be harvested either way";
    // In the stalled case the watch ran to its end and counted itself, so zero is expected just
    // here.
    if (c.expect == StallRace::kEnded) {
      EXPECT_EQ(got->watch_after, 0) << "the losing watch is aborted";
    }
  }
}

TEST(Hedge, FirstSuccessWinsAndTheLoserIsCancelled) {
  struct Case {
    const char* name;
    bool a_ok;
    bool b_ok;
    bool a_first;
    int expect;  // -1: a failure is returned
    bool loser_aborted;
  };
  const std::vector<Case> cases = {
      {"a succeeds first", true, true, true, 1, true},
      {"b succeeds first", true, true, false, 2, true},
      {"a fails first, b succeeds", false, true, true, 2, false},
      {"a fails first, b fails too", false, false, true, -1, false},
      {"b fails first, a succeeds", true, false, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      int value;
      std::string error;
      int answered;
    };
    auto body = [](const Case& c) -> Async<Seen> {
      Gate ga, gb;
      std::atomic<int> answered{0};
      // The number names the request: a carries 1 and b carries 2, either as the value or in the
      // text "fail 1" or "fail 2".
      auto answer = [](bool ok, int v) { return ok ? Result<int>(v) : Result<int>(make_error("fail " + std::to_string(v))); };
      // Detached requests: only first_success's own abort can stop the loser.
      auto a = spawn(request(ga, answer(c.a_ok, 1), answered));
      auto b = spawn(request(gb, answer(c.b_ok, 2), answered));
      Gate decided;
      // The second request answers once the race is decided, or after a while when the race waits for it.
      auto opener = co_await spawn_child([](Gate& first, Gate& second, Gate& decided) -> Async<void> {
        first.open();
        // The deadline's result is ignored because both endings lead to opening the second gate.
        // After a success decided opens at once; after a failure first_success is still waiting
        // for the second request, so the 200 ms must run out to let it answer.
        co_await with_deadline(200ms, decided.wait());
        second.open();
      }(c.a_first ? ga : gb, c.a_first ? gb : ga, decided));
      auto r = co_await first_success(std::move(a), std::move(b));
      decided.open();
      // The second gate is open once this join returns, so the sleep that follows gives the loser
      // a real chance to answer.
      co_await opener.join();
      co_await sleep_for(5ms);  // a loser that was not cancelled would answer now
      Seen seen{-1, "", answered.load()};
      if (!r.ok()) {
        seen.error = r.message();
      } else if (r->ok()) {
        seen.value = r->value();
      } else {
        seen.error = r->message();
      }
      co_return seen;
    };
    auto got = run(body(c));
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->value, c.expect) << got->error;
    if (c.expect == -1) {
      EXPECT_EQ(got->error, "fail 2") << "the second request's failure counts";
    }
    // A success on the first answer leaves the count at 1, because the loser is stopped before
    // ++answered; a failure first lets both answer, giving 2.
    EXPECT_EQ(got->answered, c.loser_aborted ? 1 : 2);
  }
}

}  // namespace
}  // namespace kq::rt
