/*
 * Runs the segment downloader against a loopback server with scripted answers, then checks three
 * records of the run: the events it reported, the requests that reached the server, and the
 * statistics in the store. Download registers the answers, owns the store, the sender of wanted
 * indices and the task, and passes its Recorder's observer to the downloader. A test builds a
 * Download, starts it, may steer it through want() or the store's send_waiting_for(), and waits in
 * ended() before it reads the final numbers. Server and counters are shared by the whole process,
 * so paths are unique per Download and abort counts are compared with a value taken beforehand.
 */
#include "segfast/download/downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_kit.h"
#include "rt/task.h"
#include "rt/time.h"

namespace kq::segfast {
namespace {

using fakes::Answer;
using testing::kit;
using Kind = DownloadEvent::Kind;
using namespace std::chrono_literals;

// Keeps the downloader's events in the order they were reported. The observer may be called while
// the test thread reads, so both sides take the mutex and readers get copies.
class Recorder {
 public:
  // The returned function holds a bare pointer to this Recorder, which therefore has to outlive
  // the task that reports to it.
  DownloadObserver observer() {
    return [this](const DownloadEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }
  // Without a kind the whole sequence is returned, which lets a test reason about what came before
  // what.
  std::vector<DownloadEvent> events(std::optional<Kind> kind = std::nullopt) const {
    std::lock_guard lock(mutex_);
    std::vector<DownloadEvent> out;
    for (const auto& e : events_)
      if (!kind || e.kind == *kind) out.push_back(e);
    return out;
  }
  // Waits (up to 10 s) for the first event of the kind.
  std::optional<DownloadEvent> wait_for(Kind kind) const {
    // 2000 tries 5 ms apart make up the 10 s. The lock is free during the sleep, so new events can
    // still be added.
    for (int i = 0; i < 2000; ++i) {
      auto found = events(kind);
      if (!found.empty()) return found.front();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DownloadEvent> events_;
};

// A download of `count` fragments named prefix + index, each answered by `answer_for(index, nth
// request of it)`.
class Download {
  // Each download has paths of its own, so a repeated test never counts an earlier run's requests.
  static std::string unique_prefix(const std::string& name) {
    // The number is shared by all names: "/warm/" may become "/warm/0/" and the next "/bonus/"
    // then "/bonus/1/". The closing slash keeps the prefix ending in 1 from also matching paths
    // under the one ending in 10.
    static std::atomic<int> serial{0};
    return name + std::to_string(serial.fetch_add(1)) + "/";
  }

 public:
  using AnswerFor = std::function<Answer(std::uint64_t index, std::size_t nth)>;

  Download(std::string prefix, std::uint64_t count, const SegTiming& timing, AnswerFor answer_for,
           testing::FreeSpace free_space = {})
      : prefix_(unique_prefix(prefix)), store_(count, timing, std::move(free_space)) {
    // Shared pointers, because the handler copies them and may outlive this object; the count per
    // index lives as long as the last copy.
    auto counts = std::make_shared<std::map<std::uint64_t, std::size_t>>();
    auto mutex = std::make_shared<std::mutex>();
    // The server may still run a handler after the test: it holds nothing of this object.
    kit().origin.on_prefix(prefix_, [prefix = prefix_, counts, mutex, answer_for](const fakes::Request& r) {
      // What follows the prefix is the decimal index, so "/warm/0/7" gives 7. stoull throws on
      // anything else, which the URLs built below do not contain.
      const std::uint64_t index = std::stoull(r.path.substr(prefix.size()));
      std::size_t nth = 0;
      {
        // The lock covers the counter alone. answer_for runs after it is released, so a slow
        // answer does not hold up the others, and it cannot count on calls being serialised. The
        // first request of an index gets nth 0.
        std::lock_guard lock(*mutex);
        nth = (*counts)[index]++;
      }
      return answer_for(index, nth);
    });
    for (std::uint64_t i = 0; i < count; ++i) urls_.push_back(kit().origin.url(prefix_ + std::to_string(i)));
  }
  ~Download() {
    // A download still running (a failed test) must not report to a recorder that is gone.
    if (task_.valid() && !task_.ready()) {
      // The abort is followed by a wait of up to 5 s, since the task may still be inside a call to
      // the observer. The result is ignored: an aborted task need not end well.
      task_.abort();
      ended(5s);
    }
    kit().origin.on_prefix(prefix_, Answer::with_status(404));
  }

  void start(std::uint64_t from = 0) {
    auto [tx, rx] = rt::make_watch<std::uint64_t>(from);
    // The sender lives in the member because its destruction closes the channel, and a closed
    // channel ends the download.
    wanted_.emplace(std::move(tx));
    task_ = rt::spawn(run_segment_downloader(urls_, store_.get(), std::move(rx), from, recorder.observer()));
  }
  // Starts with `sent` sent on `wanted` and the channel closed before the first pass.
  void start_after_last_send(std::uint64_t from, std::uint64_t sent) {
    auto [tx, rx] = rt::make_watch<std::uint64_t>(from);
    // The value goes in before the close, so the downloader finds both at its first look. wanted_
    // stays empty after this kind of start, so want() must not follow it.
    tx.send(sent);
    tx.close();
    task_ = rt::spawn(run_segment_downloader(urls_, store_.get(), std::move(rx), from, recorder.observer()));
  }
  // Waits for the task's end; false when it did not end within the time.
  bool ended(rt::Duration within = 10s) {
    // Three nested results have to be ok, so a time-out gives false and so does an error of the
    // task itself.
    auto r = rt::block_on(rt::with_deadline(within, task_.join()));
    return r.ok() && r.value().ok() && r.value().value().ok();
  }
  // Needs a preceding start() and no close_wanted() since: the optional is dereferenced unchecked.
  void want(std::uint64_t index) { wanted_->send(index); }
  std::string path(std::uint64_t index) const { return prefix_ + std::to_string(index); }
  // Fragments start in index order, so seeing the third one, index 2, tells a test that the three
  // warm-up requests are all out.
  bool wait_for_request(std::uint64_t index) const { return kit().origin.wait_for_hits(path(index), 1, 5000ms); }
  void close_wanted() { wanted_.reset(); }

  const std::shared_ptr<SegStore>& store() const { return store_.get(); }
  SegStats stats() const { return store_->stats_copy(); }
  std::size_t hits(std::uint64_t index) const { return kit().origin.hits(prefix_ + std::to_string(index)); }
  std::vector<fakes::Request> requests_of(std::uint64_t index) const {
    std::vector<fakes::Request> out;
    for (auto& r : kit().origin.requests())
      if (r.path == prefix_ + std::to_string(index)) out.push_back(r);
    return out;
  }
  std::vector<fakes::Request> requests() const {
    std::vector<fakes::Request> out;
    for (auto& r : kit().origin.requests())
      if (r.path.starts_with(prefix_)) out.push_back(r);
    return out;
  }

  // Declared ahead of the private members and so destroyed after them: the task handle goes first,
  // the recorder last.
  Recorder recorder;

 private:
  std::string prefix_;
  testing::TestStore store_;
  std::vector<std::string> urls_;
  std::optional<rt::WatchSender<std::uint64_t>> wanted_;
  rt::Task<void> task_;
};

Answer body(std::size_t n = 2000) { return Answer::ok(std::string(n, 'f'), "video/mp2t"); }

// A period of 60 s is longer than the 10 s that ended() waits, so no tick changes the request
// limit and the number of running requests can be predicted.
SegTiming without_ticks() {
  SegTiming t = testing::scaled_timing();
  t.tick_period = 60s;
  return t;
}

// Three requests go out during the warm-up. The first end lifts the warm-up, and the limit of 4
// applies from then on, unchanged because no tick comes.
TEST(Downloader, ThreeRequestsBeforeTheFirstEndsThenFour) {
  testing::ScopedSettings settings;
  Download d("/warm/", 10, without_ticks(), [](auto, auto) { return body().delay(300ms); });
  d.start(0);
  ASSERT_TRUE(d.ended());
  const auto events = d.recorder.events();
  std::size_t starts_before_end = 0;
  std::size_t most_after = 0;
  bool ended_one = false;
  std::vector<std::uint64_t> first_three;
  for (const auto& e : events) {
    // The order of the events serves as the clock: a start recorded after the first end belongs to
    // the time after the warm-up.
    if (e.kind == Kind::end) ended_one = true;
    if (e.kind != Kind::start) continue;
    if (!ended_one) {
      ++starts_before_end;
      first_three.push_back(e.index);
      EXPECT_LE(e.in_flight, 3u);
    } else {
      // in_flight includes the request being started, so the highest value seen equals the limit
      // of 4.
      most_after = std::max(most_after, e.in_flight);
    }
  }
  EXPECT_EQ(starts_before_end, 3u);
  EXPECT_EQ(first_three, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(most_after, 4u);
  const SegStats s = d.stats();
  EXPECT_EQ(s.done, 10u);
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.active, 0u);
  EXPECT_TRUE(s.progress.empty());
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(d.hits(i), 1u) << i;
  EXPECT_EQ(d.recorder.events(Kind::finish).size(), 1u);
}

TEST(Downloader, WantedPendingIndexAtTheCapStartsOneExtraRequest) {
  testing::ScopedSettings settings;
  Download d("/bonus/", 10, without_ticks(), [](auto, auto) { return body().delay(400ms); });
  d.start(0);
  // With 0, 1 and 2 running the warm-up cap is full. Sent any earlier, 7 could take an ordinary
  // slot and would prove nothing about the extra one.
  ASSERT_TRUE(d.wait_for_request(2));
  d.want(7);
  ASSERT_TRUE(d.wait_for_request(7));
  d.want(1);  // already started: the cursor moves, nothing more starts
  // Nothing confirms that want(1) was seen, so the downloader gets 50 ms for it, well before the
  // first body ends at 400 ms. Had the cursor stayed behind 7, the next start would be 8 and not
  // 3.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(d.ended());
  const auto starts = d.recorder.events(Kind::start);
  ASSERT_GE(starts.size(), 5u);
  EXPECT_EQ(starts[3].index, 7u);
  EXPECT_EQ(starts[3].in_flight, 4u);
  EXPECT_EQ(starts[4].index, 3u) << "the search starts at 1, which is no longer pending";
  for (const auto& e : starts) EXPECT_LE(e.in_flight, 4u) << "a send of a started index allows no extra request";
  EXPECT_EQ(d.stats().done, 10u);
}

// The limit starts at 4. A first tick with bytes flowing raises it by 2 to 6; one with a failure
// behind it halves it to 2.
TEST(Downloader, FirstTickFollowsTheRateAndTheFailures) {
  const struct {
    const char* name;
    bool first_fails;
    std::size_t limit;
  } cases[] = {{"bytes flowing", false, 6}, {"a failure in the tick", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedSettings settings;
    const bool first_fails = c.first_fails;
    Download d(std::string("/tick") + (c.first_fails ? "f/" : "b/"), 4, testing::scaled_timing(),
               [first_fails](std::uint64_t i, auto) {
                 if (first_fails && i == 0) return Answer::with_status(404);
                 // 4000 bytes in pieces of 400 every 60 ms take about 600 ms, so the tick at 200
                 // ms falls in the middle of the bodies.
                 return body(4000).paced(400, 60ms);
               });
    d.start(0);
    const auto tick = d.recorder.wait_for(Kind::tick);
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(tick->limit, c.limit);
    if (!c.first_fails) {
      EXPECT_GT(tick->rate, 0.0);
      EXPECT_TRUE(d.recorder.events(Kind::end).empty()) << "measured from partial bodies";
    }
    EXPECT_TRUE(d.ended());
  }
}

// With 0, 1 and 2 running, the 429 for 0 pauses new starts and halves the limit from 4 to 2, while
// 1 and 2 still complete. Next come 3 and 4; the 429 for 3 causes the second pause. Then 5 gets
// the third 429, which ends the download instead of pausing it.
TEST(Downloader, ThrottledAnswersPauseThenTheThirdEndsTheDownload) {
  testing::ScopedSettings settings;
  const std::set<std::uint64_t> throttled = {0, 3, 5};
  Download d("/throttle/", 10, without_ticks(), [throttled](std::uint64_t i, auto) {
    return throttled.contains(i) ? Answer::with_status(429) : body().delay(100ms);
  });
  d.start(0);
  ASSERT_TRUE(d.ended());
  const auto pauses = d.recorder.events(Kind::pause);
  ASSERT_EQ(pauses.size(), 2u);
  const rt::Duration pause = without_ticks().throttle_pause;
  // After each pause the next requests reach the server no earlier than its end.
  const std::uint64_t after_first[] = {3, 4};
  const std::uint64_t after_second[] = {5, 6};
  // The arrival of the throttled request comes before the pause its answer sets off, so the gap to
  // the next request is at least the full pause.
  const auto first_429 = d.requests_of(0).at(0).arrived;
  for (std::uint64_t i : after_first) {
    ASSERT_EQ(d.requests_of(i).size(), 1u) << i;
    EXPECT_GE(d.requests_of(i)[0].arrived, pauses[0].at) << i;
    EXPECT_GE(d.requests_of(i)[0].arrived - first_429, pause) << i;
  }
  const auto second_429 = d.requests_of(3).at(0).arrived;
  ASSERT_EQ(d.requests_of(5).size(), 1u);
  EXPECT_GE(d.requests_of(5)[0].arrived, pauses[1].at);
  EXPECT_GE(d.requests_of(5)[0].arrived - second_429, pause);
  // Whether 6 goes out before the third 429 ends everything is left open, so its time is compared
  // only if it was requested.
  for (std::uint64_t i : after_second)
    if (!d.requests_of(i).empty()) {
      EXPECT_GE(d.requests_of(i)[0].arrived, pauses[1].at) << i;
    }
  for (std::uint64_t i = 7; i < 10; ++i) EXPECT_EQ(d.hits(i), 0u) << i << " is never fetched";

  const SegStats s = d.stats();
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.failed, throttled);
  EXPECT_TRUE(s.failed_urls.empty()) << "a throttled fragment is not repaired";
  EXPECT_EQ(s.done, 3u);  // 1, 2, 4
  EXPECT_EQ(d.recorder.events(Kind::finish).size(), 1u);
}

TEST(Downloader, TransientFailuresAreRetriedOnceAfterTheDelay) {
  testing::ScopedSettings settings;
  // 0: 500; 1: reset before the head; 2: 404; 3: 500 once, then served.
  Download d("/retry/", 4, without_ticks(), [](std::uint64_t i, std::size_t nth) {
    switch (i) {
      case 0: return Answer::with_status(500, "busy");
      case 1: return body().reset_early();
      case 2: return Answer::with_status(404);
      default: return nth == 0 ? Answer::with_status(500) : body();
    }
  });
  d.start(0);
  ASSERT_TRUE(d.ended());
  const rt::Duration delay = without_ticks().retry_delay;
  // The 500 and the reset count as transient and get one second try; the 404 is final at once.
  // Fragment 3 succeeds on its second try and so leaves no trace among the failures.
  const std::size_t expected_hits[] = {2, 2, 1, 2};
  for (std::uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto reqs = d.requests_of(i);
    ASSERT_EQ(reqs.size(), expected_hits[i]);
    if (reqs.size() == 2) {
      EXPECT_GE(reqs[1].arrived - reqs[0].arrived, delay);
      // The extra second is slack for a slow machine; the lower bound above is the strict part.
      EXPECT_LT(reqs[1].arrived - reqs[0].arrived, delay + 1s);
    }
  }
  std::set<std::uint64_t> retried;
  for (const auto& e : d.recorder.events(Kind::retry)) retried.insert(e.index);
  EXPECT_EQ(retried, (std::set<std::uint64_t>{0, 1, 3}));
  const SegStats s = d.stats();
  EXPECT_EQ(s.failed, (std::set<std::uint64_t>{0, 1, 2}));
  // Fragment 2 is in failed but not here: a URL is kept for transient failures, not for a rejected
  // one.
  EXPECT_EQ(s.failed_urls.size(), 2u);
  EXPECT_TRUE(s.failed_urls.contains(0) && s.failed_urls.contains(1));
  EXPECT_EQ(s.done, 1u);
}

TEST(Downloader, AwaitedStalledFragmentGetsOneHedgedRequest) {
  testing::ScopedSettings settings;
  const SegTiming timing = without_ticks();
  const std::size_t aborts_before = kit().origin.client_aborts();
  Download d("/hedge/", 1, timing, [](auto, std::size_t nth) { return nth == 0 ? body().stall(0) : body(); });
  d.start(0);
  ASSERT_TRUE(d.wait_for_request(0));
  // Taken before the store is told that somebody waits, so the measured time cannot come out
  // shorter than the stall time.
  const auto armed = rt::Clock::now();
  d.store()->send_waiting_for(0);
  ASSERT_TRUE(d.ended());
  const auto hedges = d.recorder.events(Kind::hedge);
  ASSERT_EQ(hedges.size(), 1u);
  EXPECT_GE(hedges[0].at - armed, timing.stall_after);
  // 140 ms plus 800 ms is 940 ms, still below the request time limit of 1 s.
  EXPECT_LT(hedges[0].at - armed, timing.stall_after + 800ms);
  EXPECT_EQ(d.hits(0), 2u);
  EXPECT_EQ(d.stats().done, 1u);
  EXPECT_TRUE(d.recorder.events(Kind::retry).empty());
  EXPECT_TRUE(kit().origin.wait_for_client_aborts(aborts_before + 1, 5000ms)) << "the stalled request is abandoned";
}

TEST(Downloader, SecondStallWhileAHedgeRunsGetsNone) {
  testing::ScopedSettings settings;
  const SegTiming timing = without_ticks();
  Download d("/hedge2/", 2, timing, [](std::uint64_t i, std::size_t nth) {
    if (i == 0 && nth > 0) return body().delay(600ms);  // the hedged request holds the permit a while
    return body().stall(0);
  });
  d.start(0);
  // Both stalled requests must be running before either fragment is waited for.
  ASSERT_TRUE(d.wait_for_request(1));
  d.store()->send_waiting_for(0);
  ASSERT_TRUE(d.recorder.wait_for(Kind::hedge).has_value());
  // Fragment 1 counts as stalled after 140 ms, well within the 600 ms that the hedged request for
  // 0 takes.
  d.store()->send_waiting_for(1);
  ASSERT_TRUE(d.ended());
  EXPECT_EQ(d.recorder.events(Kind::hedge).size(), 1u);
  EXPECT_EQ(d.hits(1), 1u) << "no second request, and no retry after a stall";
  const SegStats s = d.stats();
  EXPECT_EQ(s.done, 1u);
  EXPECT_EQ(s.failed, (std::set<std::uint64_t>{1}));
  EXPECT_TRUE(s.failed_urls.contains(1));
}

TEST(Downloader, TricklingAwaitedFragmentIsNotHedged) {
  testing::ScopedSettings settings;
  SegTiming timing = without_ticks();
  timing.stall_after = 350ms;  // a chunk every 250 ms renews its progress in time
  // Five chunks 250 ms apart need more than the scaled limit of 1 s, which would cut the request
  // off before its end.
  timing.request_time_limit = 5s;
  Download d("/trickle/", 1, timing, [](auto, auto) { return body(500).paced(100, 250ms); });
  d.start(0);
  d.store()->send_waiting_for(0);
  ASSERT_TRUE(d.ended());
  EXPECT_TRUE(d.recorder.events(Kind::hedge).empty());
  EXPECT_EQ(d.hits(0), 1u);
  EXPECT_EQ(d.stats().done, 1u);
}

TEST(Downloader, FailedStoreWriteEndsTheDownload) {
  testing::ScopedSettings settings;
  // Reports zero free bytes, so the first body that arrives cannot be stored.
  auto no_space = [](const std::filesystem::path&) -> Result<std::uint64_t> { return std::uint64_t{0}; };
  Download d("/full/", 6, without_ticks(), [](auto, auto) { return body(); }, no_space);
  d.start(0);
  ASSERT_TRUE(d.ended());
  const SegStats s = d.stats();
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.done, 0u);
  // Three requests were started, yet one failure is recorded: the first failed write finishes the
  // download and the others do not report an end.
  EXPECT_EQ(s.failed.size(), 1u);
  EXPECT_TRUE(s.failed_urls.empty());
  for (std::uint64_t i = 3; i < 6; ++i) EXPECT_EQ(d.hits(i), 0u) << i;
  const auto ends = d.recorder.events(Kind::end);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].failure, FetchFailure::StoreFailed);
}

TEST(Downloader, ClosedWantedChannelEndsTheDownload) {
  testing::ScopedSettings settings;
  const std::size_t aborts_before = kit().origin.client_aborts();
  Download d("/closed/", 5, without_ticks(), [](auto, auto) { return body().delay(3000ms); });
  d.start(0);
  ASSERT_TRUE(d.wait_for_request(2));
  d.close_wanted();
  // The answers take 3 s, so an end within 2 s shows that the downloader did not wait for them.
  ASSERT_TRUE(d.ended(2s));
  const SegStats s = d.stats();
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.done, 0u);
  // The three are the warm-up requests; 3 and 4 were not started yet.
  EXPECT_TRUE(kit().origin.wait_for_client_aborts(aborts_before + 3, 5000ms)) << "running requests are cancelled";
}

TEST(Downloader, ClosedWantedChannelFinishesBeforeItsLastSend) {
  testing::ScopedSettings settings;
  Download d("/closed-last/", 10, without_ticks(), [](auto, auto) { return body().delay(300ms); });
  // An open channel would give 7 an extra request beside the three. Here the first pass still
  // fills the warm-up cap from index 0, and then the close counts for more than the value sent
  // before it.
  d.start_after_last_send(0, 7);
  ASSERT_TRUE(d.ended(2s));
  std::vector<std::uint64_t> started;
  for (const auto& e : d.recorder.events(Kind::start)) started.push_back(e.index);
  EXPECT_EQ(started, (std::vector<std::uint64_t>{0, 1, 2})) << "the session is gone: no request for its last send";
  EXPECT_EQ(d.hits(7), 0u);
  EXPECT_TRUE(d.stats().finished);
}

}  // namespace
}  // namespace kq::segfast
