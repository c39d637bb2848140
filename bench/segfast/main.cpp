// bench_segfast: the segment accelerator, driven through the command driver as the page's player
// drives it, against a shaped loopback origin in a process of its own, next to the fetchers a player
// could use instead: the engine one request after the other, curl's parallel mode and aria2.
//
//   bench_segfast [--serial] [A B C first seek stalls cost]   (no names: every scenario)
//
// The sequential fetches take minutes (B alone needs 200 × 0.425 s); by default each runs at the
// same time as the rest, against a twin origin process of its own with the same shape, so that it
// shares no budget with the other fetchers. --serial runs them against the one origin instead.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "baselines.h"
#include "driver.h"
#include "fragments.h"
#include "origin.h"
#include "player.h"
#include "rt/runtime.h"
#include "table.h"

namespace kq::bench {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// One connection needs 0.1 s + 1 MiB / 4 MiB/s = 0.35 s a fragment, so 21 s for all 60 in turn;
// the shared budget alone would allow 60 / 40 = 1.5 s. Shape C and the stalls scenario build on
// these numbers.
const Shape kShapeA{.count = 60, .size = kMiB, .head_delay_ms = 100, .connection_rate = 4 * kMiB, .shared_rate = 40 * kMiB};
// 256 KiB at 2 MiB/s takes 0.125 s after the 0.3 s delay, hence 0.425 s a fragment and 85 s in
// turn, against 50 / 20 = 2.5 s for the shared budget. The delay dominates here, where in A the
// body does.
const Shape kShapeB{.count = 200, .size = 256 * 1024, .head_delay_ms = 300, .connection_rate = 2 * kMiB,
                    .shared_rate = 20 * kMiB};
// Takes the shape by value and returns the changed copy, so the base shape stays as it is.
Shape throttling(Shape s, std::size_t above) {
  s.throttle_above = above;
  return s;
}
// The same rates as A, but a request that arrives with six others in flight makes seven and is
// answered 429.
const Shape kShapeC = throttling(kShapeA, 6);
// Slow per connection, with room in the shared budget for every request the downloader runs.
const Shape kShapeSeek{.count = 120, .size = 512 * 1024, .head_delay_ms = 200, .connection_rate = kMiB,
                       .shared_rate = 24 * kMiB};
Shape stalling(Shape s, unsigned every) {
  s.stall_every = every;
  return s;
}
const Shape kShapeStalls = stalling(kShapeA, 12);  // 5 of 60 first requests (8.3 %)
// No delay and no rate limit, so bandwidth_seconds() is 0 for this shape; the scenario compares
// CPU time and memory, not wall time.
const Shape kShapeCost{.count = 128, .size = kMiB};

// The best time the downloader's ramp allows for A: 3 requests until the first ends (0.35 s), 4 until
// the tick at 2 s, 6 until the tick at 4 s, then 8.
constexpr double kBestA = 4.35;

// What the scenarios share. A null driver means that no command driver could be started, and the
// scenarios then go on with their other rows. rows is filled from the main thread alone: the async
// tasks return their results instead of touching it.
struct Bench {
  std::string self;
  std::string driver_exe;
  std::string tmp;
  bool serial = false;
  Origin origin;
  std::unique_ptr<Driver> driver;
  std::vector<Row> rows;
  int driver_runs = 0;
};

std::vector<std::string> urls_of(const Origin& origin, const std::string& run, std::size_t count) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < count; ++i) urls.push_back(origin.url(run, i));
  return urls;
}

std::string fraction(std::size_t a, std::size_t b) { return std::to_string(a) + "/" + std::to_string(b); }

// The list is a copy, so the caller's order is kept. With an even count this is the upper of the
// two middle values: {1, 2, 3, 4} gives 3. An empty list gives kNone.
double median(std::vector<double> v) {
  if (v.empty()) return kNone;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nearest rank: for 60 waits, p = 0.99 gives ceil(59.4) = 60, so index 59, the longest wait, and p
// = 0.50 gives index 29. p has to be above 0, which the subtraction of 1 relies on.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return kNone;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * v.size())) - 1);
  return v[at];
}

// Each start gets a data directory and log of its own, data0, data1 and so on, so a driver does
// not begin with the files of an earlier one. The number goes up even when the start fails, and a
// failure is returned as null.
std::unique_ptr<Driver> start_driver(Bench& b) {
  const std::string dir = b.tmp + "/data" + std::to_string(b.driver_runs++);
  std::filesystem::create_directories(dir);
  auto d = std::make_unique<Driver>();
  if (!d->start(b.driver_exe, dir, dir + "/driver.log")) return nullptr;
  return d;
}

// throttled stays -1 when no count was taken, which happens when the twin origin did not start; 0
// means that no 429 was sent.
struct Sequential {
  FetchResult result;
  long throttled = -1;
};

// The sequential fetch of one shape, on a twin origin of its own unless the run is serial.
std::future<Sequential> sequential_of(Bench& b, const Shape& shape, const std::string& run) {
  // Serial mode does the whole fetch here, on the calling thread, and hands back a future that is
  // already filled, so compare() can call get() the same way in both modes.
  if (b.serial) {
    b.origin.shape(shape);
    Sequential s;
    s.result = fetch_sequential(urls_of(b.origin, run, shape.count), shape.size);
    s.throttled = static_cast<long>(b.origin.stats(run).throttled);
    std::promise<Sequential> done;
    done.set_value(s);
    return done.get_future();
  }
  // The task holds copies of the path, shape and run name and does not touch Bench, which the main
  // thread goes on changing. The twin lives inside the task, so its process ends when the fetch is
  // done.
  return std::async(std::launch::async, [self = b.self, shape, run] {
    Sequential s;
    Origin twin;
    if (!twin.start(self)) return s;
    twin.shape(shape);
    s.result = fetch_sequential(urls_of(twin, run, shape.count), shape.size);
    s.throttled = static_cast<long>(twin.stats(run).throttled);
    return s;
  });
}

// A fetch that did not run keeps only its note and its 429 count. vs_limit is the wall time over
// the time the shared budget needs: 3.0 s for shape A is 3.0 / 1.5 = 2.
Row fetch_row(const std::string& scenario, const std::string& what, const FetchResult& r, long throttled,
              const Shape& shape) {
  Row row = Row::of(scenario, what);
  row.throttled = throttled;
  if (!r.ran) {
    row.note = r.note.empty() ? "did not run" : r.note;
    return row;
  }
  row.value = r.wall_seconds;
  row.vs_limit = shape.bandwidth_seconds() > 0 ? r.wall_seconds / shape.bandwidth_seconds() : kNone;
  row.exact = fraction(r.exact, r.count);
  row.note = r.note;
  // Fragments are missing and the origin refused requests, so the note names the 429s. A fetcher
  // that was refused but still got every fragment has no such note.
  if (r.exact < r.count && throttled > 0) row.note += (row.note.empty() ? "" : "; ") + std::string("gave up after 429s");
  return row;
}

// curl, aria2 and the accelerator against the main origin, one after the other; the sequential fetch
// (already running) last. `accelerator_target` fills the accelerator row's target.
void compare(Bench& b, const std::string& scenario, const Shape& shape, std::future<Sequential>& sequential,
             const std::function<void(Row&, double sequential_wall)>& accelerator_target) {
  b.origin.shape(shape);
  const std::string dir = b.tmp + "/files";
  std::filesystem::create_directories(dir);
  std::vector<Row> rows;

  const std::string curl_run = scenario + "-curl";
  b.origin.reset();
  const FetchResult curl = fetch_curl(urls_of(b.origin, curl_run, shape.count), shape.size, dir);
  rows.push_back(fetch_row(scenario, "curl --parallel-max 10", curl, static_cast<long>(b.origin.stats(curl_run).throttled), shape));

  const std::string aria_run = scenario + "-aria2";
  b.origin.reset();
  const FetchResult aria = fetch_aria2(urls_of(b.origin, aria_run, shape.count), shape.size, dir);
  rows.push_back(fetch_row(scenario, "aria2c -j16", aria, static_cast<long>(b.origin.stats(aria_run).throttled), shape));

  const std::string seg_run = scenario + "-seg";
  Row acc = Row::of(scenario, "accelerator (seg_begin, seg_get)");
  if (b.driver) {
    // The 429 counts are kept apart by run name, but max_in_flight belongs to the whole origin;
    // without this reset the accelerator's note could show the peak of aria2.
    b.origin.reset();
    const PlayResult play = play_session(*b.driver, urls_of(b.origin, seg_run, shape.count), shape.size, {});
    const RunStats stats = b.origin.stats(seg_run);
    acc.throttled = static_cast<long>(stats.throttled);
    if (play.ran) {
      acc.value = play.wall_seconds;
      // Needs a shape with a shared rate, as A, B and C have; the limit would be 0 otherwise.
      acc.vs_limit = play.wall_seconds / shape.bandwidth_seconds();
      acc.exact = fraction(play.exact, play.count);
      acc.note = "progress " + play.progress.dump() + ", origin max in flight " + std::to_string(stats.max_in_flight);
      acc.wrong = play.wrong;
      if (play.wrong) acc.note += ", " + std::to_string(play.wrong) + " WRONG";
      // Fragments that are neither exact nor wrong are reported as never served: 57 exact and 1
      // wrong of 60 leave 2.
      if (play.exact + play.wrong < play.count)
        acc.note += ", " + std::to_string(play.count - play.exact - play.wrong) + " never served";
    } else {
      acc.note = play.note;
    }
  } else {
    acc.note = "no command driver";
  }

  // Waits for the sequential fetch to end. The other three have been timed by now, so the wait
  // enters no figure. A future gives its result once, hence one compare() for each
  // sequential_of().
  Sequential seq = sequential.get();
  Row seq_row = fetch_row(scenario, "sequential (engine, keep-alive)", seq.result, seq.throttled, shape);
  const double seq_wall = seq.result.ran ? seq.result.wall_seconds : kNone;
  seq_row.vs_sequential = 1.0;
  if (!b.serial) seq_row.note = "twin origin";
  for (Row& r : rows) r.vs_sequential = r.value / seq_wall;
  acc.vs_sequential = acc.value / seq_wall;
  // Without a time there is nothing to hold against the target, and the row keeps the note that
  // says why.
  if (!std::isnan(acc.value)) accelerator_target(acc, seq_wall);
  b.rows.push_back(seq_row);
  for (Row& r : rows) b.rows.push_back(r);
  b.rows.push_back(acc);
}

// steady_ns comes from the origin process. The subtraction works because both processes read the
// same steady clock on one machine, so `from` must be a time of that clock too. An arrival
// 100,000,000 ns after `from` gives 100.
double ms_between(Clock::time_point from, std::int64_t steady_ns) {
  return (static_cast<double>(steady_ns) -
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count())) /
         1e6;
}

std::string ms_text(double ms) { return std::to_string(static_cast<int>(std::lround(ms))); }

// seg_begin, then seg_get(start) at once, against one GET of the same fragment on a new connection.
// The notes split the time: when the request reached the origin, and (for the accelerator) when
// seg_begin had answered.
void first_fragment(Bench& b) {
  const Shape& shape = kShapeA;
  b.origin.shape(shape);
  constexpr std::size_t kStart = 30;
  constexpr int kTries = 5;
  std::vector<double> plain, accel, plain_arrival, accel_arrival, begun_after, stored_get;
  std::size_t exact = 0;
  std::string note;
  for (int t = 0; t < kTries; ++t) {
    // A run name for each try gives fresh URLs and makes first_arrival_ns the arrival of this
    // try's request, not that of an earlier one.
    const std::string get_run = "first-get" + std::to_string(t);
    const auto g0 = Clock::now();
    // A negative time stands for a failed GET, which is left out of the median.
    const double p = plain_get_seconds(b.origin.url(get_run, kStart), shape.size, kStart);
    if (p >= 0) {
      plain.push_back(p);
      plain_arrival.push_back(ms_between(g0, b.origin.stats(get_run).first_arrival_ns));
    }
    if (!b.driver) continue;
    const std::string seg_run = "first-seg" + std::to_string(t);
    const auto urls = urls_of(b.origin, seg_run, shape.count);
    const auto t0 = Clock::now();
    // t0 is taken before seg_begin, so the accelerator's time covers both calls. What
    // begin_session leaves in note is shown in the row if no try delivers bytes.
    const std::string session = begin_session(*b.driver, urls, kStart, note);
    if (session.empty()) continue;
    begun_after.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    DriverAnswer a = get_fragment(*b.driver, session, kStart, 1, nullptr);
    if (a.has_bytes()) {
      accel.push_back(std::chrono::duration<double>(a.at - t0).count());
      accel_arrival.push_back(ms_between(t0, b.origin.stats(seg_run).first_arrival_ns));
      exact += fragment_matches(a.text, kStart, shape.size);
      // The same fragment again, now stored: what serving alone costs through the driver's pipe.
      const auto again = Clock::now();
      DriverAnswer stored = get_fragment(*b.driver, session, kStart, 1, nullptr);
      if (stored.has_bytes()) stored_get.push_back(std::chrono::duration<double, std::milli>(stored.at - again).count());
    }
    // Ends the session before the next try times its plain GET against the same origin.
    b.driver->call_wait("seg_end", {{"id", session}});
  }
  const double plain_median = median(plain);
  b.rows.push_back(Row::of("first", "one plain GET (engine, new conn.)", plain_median)
                       .noted("median of " + std::to_string(plain.size()) + "; request at the origin after " +
                              ms_text(median(plain_arrival)) + " ms"));
  Row row = Row::of("first", "seg_begin -> bytes of seg_get(start)", median(accel));
  row.exactly(fraction(exact, kTries)).aiming("<= 1.05 x plain GET");
  if (!accel.empty() && !plain.empty()) {
    // At shape A's rates a plain GET takes about 0.35 s, so the bytes have to be there within
    // about 0.3675 s, seg_begin included.
    row.met = row.value <= 1.05 * plain_median;
    row.note = "x plain GET " + std::to_string(row.value / plain_median).substr(0, 5) + ", median of " +
               std::to_string(accel.size()) + "; seg_begin answered after " + ms_text(median(begun_after)) +
               " ms, request at the origin after " + ms_text(median(accel_arrival)) +
               " ms; seg_get of the stored fragment " + std::to_string(median(stored_get)).substr(0, 4) + " ms";
  } else {
    row.note = note.empty() ? "no answer" : note;
  }
  b.rows.push_back(row);
  // The driver answers bytes as base64 inside a JSON line; the page gets them raw. A seg_get of a
  // fragment already stored measures that transport alone.
  if (!accel.empty() && !plain.empty() && !stored_get.empty()) {
    // stored_get holds milliseconds and the row holds seconds, hence the division by 1000.
    Row less = Row::of("first", "  the same, less the driver's pipe", row.value - median(stored_get) / 1000.0);
    less.aiming("<= 1.05 x plain GET");
    less.met = less.value <= 1.05 * plain_median;
    less.note = "x plain GET " + std::to_string(less.value / plain_median).substr(0, 5) +
                "; the pipe: seg_get of a stored fragment";
    b.rows.push_back(less);
  }
}

// In-order playing on a slow origin until the downloader runs at its steady limit, then two seeks far
// ahead; each seek's time to bytes against one fragment's time.
void seek(Bench& b) {
  const Shape& shape = kShapeSeek;
  b.origin.shape(shape);
  std::vector<double> plain;
  // Three GETs of fragment 7, each under its own run name. By the shape one takes 0.2 s + 512 KiB
  // / 1 MiB/s = 0.7 s, which puts the seek target near 0.75 s.
  for (int t = 0; t < 3; ++t) {
    const double p = plain_get_seconds(b.origin.url("seek-get" + std::to_string(t), 7), shape.size, 7);
    if (p >= 0) plain.push_back(p);
  }
  const double fragment_time = median(plain);
  b.rows.push_back(Row::of("seek", "one fragment's time (plain GET)", fragment_time)
                       .noted("512 KiB, 200 ms before the head, 1 MiB/s"));
  if (!b.driver) return;
  std::string note;
  const auto urls = urls_of(b.origin, "seek-seg", shape.count);
  const auto t0 = Clock::now();
  const std::string session = begin_session(*b.driver, urls, 0, note);
  std::vector<double> seeks;
  std::size_t exact = 0, stored_before = 0;
  if (!session.empty()) {
    // The time is checked before each call, so the last seg_get may end after the 5 s. These
    // answers are neither timed nor compared.
    for (std::size_t i = 0; Clock::now() - t0 < 5s && i < shape.count; ++i) get_fragment(*b.driver, session, i, 4, nullptr);
    // With 120 fragments the targets are 105 and then 75, so the second seek jumps back.
    for (std::size_t far : {shape.count * 7 / 8, shape.count * 5 / 8}) {
      DriverAnswer ranges = b.driver->call_wait("seg_ranges", {{"id", session}});
      // Ranges are half open: [70, 80] holds 75 but not 80. A target that is already stored would
      // make the seek look faster than a download, so it is counted and named in the note.
      if (ranges.kind == DriverAnswer::Kind::ok)
        for (const auto& pair : ranges.value)
          if (pair.size() == 2 && pair[0].get<std::size_t>() <= far && far < pair[1].get<std::size_t>()) ++stored_before;
      const auto asked = Clock::now();
      DriverAnswer a = get_fragment(*b.driver, session, far, 4, nullptr);
      if (a.has_bytes()) {
        seeks.push_back(std::chrono::duration<double>(a.at - asked).count());
        exact += fragment_matches(a.text, far, shape.size);
      }
      // Plays on for three fragments, 106 to 108 after the first seek, so the second seek leaves a
      // session that is playing.
      for (std::size_t i = far + 1; i < far + 4; ++i) get_fragment(*b.driver, session, i, 4, nullptr);
    }
    b.driver->call_wait("seg_end", {{"id", session}});
  }
  Row row = Row::of("seek", "seg_get(far) -> bytes, worst of 2");
  row.exactly(fraction(exact, 2)).aiming("<= fragment time + 50 ms");
  if (!seeks.empty()) {
    // The slower seek decides. If only one of the two returned bytes, that one is the value, and
    // the exact column shows the gap.
    row.value = *std::max_element(seeks.begin(), seeks.end());
    row.met = row.value <= fragment_time + 0.050;
    row.note = "seeks " + std::to_string(seeks.front()).substr(0, 5) +
               (seeks.size() > 1 ? " and " + std::to_string(seeks.back()).substr(0, 5) : "") + " s";
    if (stored_before) row.note += "; " + std::to_string(stored_before) + " target(s) already stored";
  } else {
    row.note = note.empty() ? "no answer" : note;
  }
  b.rows.push_back(row);
}

void stalls(Bench& b) {
  const Shape& shape = kShapeStalls;
  for (bool hedging : {true, false}) {
    b.origin.shape(shape);
    const std::string mode = hedging ? "hedging on" : "hedging off";
    if (!b.driver) {
      b.rows.push_back(Row::of("stalls", mode).noted("no command driver"));
      continue;
    }
    const std::string run = hedging ? "stall-on" : "stall-off";
    PlayOptions options;
    // The comparison mode plays with preview_polling; apart from this option and the run name both
    // modes get the same shape and fragments.
    options.preview_polling = !hedging;
    const PlayResult play = play_session(*b.driver, urls_of(b.origin, run, shape.count), shape.size, options);
    const RunStats stats = b.origin.stats(run);
    std::vector<double> waits = play.waits;
    // Answered: by a seg_get call (on); off: what a waiting seg_get would have got, bytes within 3.2 s.
    const std::size_t within =
        hedging ? play.answered
                : static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](double w) { return w <= 3.2; }));
    // The two shares have different bases: seg_get calls with hedging on, fragments with it off.
    // 57 of 60 fragments within 3.2 s give 95 %, and a base of 0 gives kNone instead of a division
    // by zero.
    const std::size_t asked = hedging ? play.gets : shape.count;
    const std::string stalled = std::to_string(stats.stalled) + " stalled first requests";
    const double share = asked ? 100.0 * static_cast<double>(within) / static_cast<double>(asked) : kNone;
    b.rows.push_back(Row::of("stalls", mode + ": seg_get answered", share, "%")
                         .exactly(fraction(play.exact, play.count))
                         .noted(fraction(within, asked) + (hedging ? " calls" : " fragments within 3.2 s") + ", " +
                                stalled + ", wall " + std::to_string(play.wall_seconds).substr(0, 5) + " s"));
    for (auto [name, p] : {std::pair{"p50", 0.50}, std::pair{"p95", 0.95}, std::pair{"p99", 0.99}})
      b.rows.push_back(Row::of("stalls", mode + ": wait for bytes " + name, percentile(waits, p)));
  }
}

// Sums over the three sessions of one run. In a fetch-only run `exact` is the count that
// seg_progress reports, since no bytes come back to compare.
struct CostRun {
  bool ran = false;
  double cpu = 0;
  double rss_mib = 0;
  std::size_t bytes = 0;
  std::size_t exact = 0, count = 0;
  std::size_t max_in_flight = 0;
  std::string note;
};

// Three sessions at once in a fresh driver; `serve`: every fragment is read back with seg_get,
// otherwise the sessions only download (seg_progress polled until finished).
CostRun cost_run(Bench& b, bool serve) {
  CostRun c;
  const Shape& shape = kShapeCost;
  b.origin.shape(shape);
  // A driver of its own keeps the CPU time and peak RSS of other runs out of these figures.
  auto driver = start_driver(b);
  if (!driver) {
    c.note = "no command driver";
    return c;
  }
  std::vector<std::future<PlayResult>> players;
  for (int s = 0; s < 3; ++s) {
    const auto urls = urls_of(b.origin, (serve ? "cost-serve" : "cost-fetch") + std::to_string(s), shape.count);
    // Three threads use the one driver through this reference. It has to stay alive until they are
    // done, so the loop below reads every future before finish() is called.
    players.push_back(std::async(std::launch::async, [&driver, urls, serve, size = shape.size] {
      if (serve) return play_session(*driver, urls, size, {});
      PlayResult r;
      r.count = urls.size();
      const std::string session = begin_session(*driver, urls, 0, r.note);
      if (session.empty()) return r;
      r.ran = true;
      // Asks every 20 ms until about 60 s have passed. The first of the six values is taken as the
      // number of fragments done, the fifth as the finished flag. An answer of another form ends
      // the loop and leaves the last good progress in place.
      for (const auto give_up = Clock::now() + 60s; Clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
        DriverAnswer p = driver->call_wait("seg_progress", {{"id", session}});
        if (p.kind != DriverAnswer::Kind::ok || !p.value.is_array() || p.value.size() != 6) break;
        r.progress = p.value;
        if (p.value[4] == true) break;
      }
      if (r.progress.is_array()) r.exact = r.progress[0].get<std::size_t>();
      driver->call_wait("seg_end", {{"id", session}});
      return r;
    }));
  }
  for (auto& f : players) {
    PlayResult r = f.get();
    c.ran |= r.ran;
    c.exact += r.exact;
    c.count += r.count;
    if (!r.note.empty()) c.note = r.note;
  }
  // max_in_flight covers all runs together, so the run name does not matter here; no fetcher uses
  // "none".
  c.max_in_flight = b.origin.stats("none").max_in_flight;
  // Read while the process still runs, as finish() ends it and returns its rusage.
  c.rss_mib = driver->peak_rss_mib();
  const Ended ended = driver->finish();
  c.cpu = cpu_seconds(ended.usage);
  c.bytes = c.exact * shape.size;
  return c;
}

// Page-cache writes and first touches of fresh memory make single runs of this scenario vary by
// half; each figure is the median of kCostRuns runs, the peak RSS the highest.
constexpr int kCostRuns = 3;

void cost(Bench& b) {
  const Shape& shape = kShapeCost;
  // 3 x 128 MiB = 384 MiB, or 0.375 GiB, so 0.3 s of CPU time comes out as 0.8 s/GiB.
  const double gib_per_run = 3.0 * static_cast<double>(shape.count * shape.size) / kGiB;
  double idle_rss = kNone, idle_cpu = kNone;
  // Starts a driver and ends it without giving it work, to show how much of the later figures is
  // start-up.
  if (auto idle = start_driver(b)) {
    idle_rss = idle->peak_rss_mib();
    idle_cpu = cpu_seconds(idle->finish().usage);
  }
  b.origin.shape(shape);
  const std::string dir = b.tmp + "/files";
  std::filesystem::create_directories(dir);
  std::vector<std::string> urls;
  for (int s = 0; s < 3; ++s) {
    for (std::size_t i = 0; i < shape.count; ++i) urls.push_back(b.origin.url("cost-curl" + std::to_string(s), i));
  }
  std::vector<double> curl_cpu;
  FetchResult curl;
  for (int run = 0; run < kCostRuns; ++run) {
    curl = fetch_curl(urls, shape.size, dir, shape.count);
    if (curl.ran) curl_cpu.push_back(curl.cpu_seconds / gib_per_run);
  }
  // Has to be known before the accelerator's runs below, whose CPU target it is.
  const double curl_per_gib = median(curl_cpu);
  b.rows.push_back(Row::of("cost", "curl to files: CPU per GiB", curl_per_gib, "s/GiB")
                       .exactly(fraction(curl.exact, curl.count))
                       .noted("3 x " + std::to_string(shape.count) + " x 1 MiB; median of " +
                              std::to_string(curl_cpu.size())));
  b.rows.push_back(Row::of("cost", "driver idle (start, end): CPU", idle_cpu)
                       .noted("peak RSS " + std::to_string(idle_rss).substr(0, 4) + " MiB"));
  for (bool serve : {false, true}) {
    std::vector<double> per_gib;
    CostRun worst;
    for (int run = 0; run < kCostRuns; ++run) {
      const CostRun c = cost_run(b, serve);
      // Divides by the bytes this run really fetched and not by gib_per_run, so a run that stopped
      // half way does not look cheap. A run without bytes is left out.
      if (c.ran && c.bytes) per_gib.push_back(c.cpu / (static_cast<double>(c.bytes) / kGiB));
      if (!c.ran || c.exact < c.count || c.rss_mib >= worst.rss_mib) worst = c;
    }
    const std::string what = serve ? "accelerator fetch+serve: CPU/GiB" : "accelerator fetch only: CPU/GiB";
    Row row = Row::of("cost", what, median(per_gib), "s/GiB");
    row.exactly(fraction(worst.exact, worst.count));
    if (!per_gib.empty()) {
      row.target = "<= curl's";
      row.met = row.value <= curl_per_gib;
      row.note = "3 sessions; the driver's own rusage, start-up included; median of " + std::to_string(per_gib.size());
    } else {
      row.note = worst.note;
    }
    b.rows.push_back(row);
    // Allows 1 MiB for each request at the peak plus 32 MiB: 24 in flight allow 56 MiB. The peak
    // comes from the same run as the RSS it is held against.
    const double rss_limit = static_cast<double>(worst.max_in_flight) * shape.size / kMiB + 32.0;
    Row rss = Row::of("cost", serve ? "  peak RSS (fetch+serve)" : "  peak RSS (fetch only)",
                      worst.ran ? worst.rss_mib : kNone, "MiB");
    rss.aiming("<= " + std::to_string(worst.max_in_flight) + " in flight x 1 MiB + 32").noted(worst.note);
    if (worst.ran) rss.met = worst.rss_mib <= rss_limit;
    b.rows.push_back(rss);
  }
}

// readlink() writes no terminator, so the length comes from its return value. The origin processes
// are started from this path; a failure gives an empty string.
std::string this_executable() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Rows print in this order, whatever order the scenarios ran in.
int scenario_rank(const std::string& scenario) {
  static const std::vector<std::string> order{"A", "B", "C", "first", "seek", "stalls", "cost"};
  return static_cast<int>(std::find(order.begin(), order.end(), scenario) - order.begin());
}

// Returns 2 when the temporary directory or the origin cannot be set up and 0 otherwise, even if a
// target was not met.
int run_bench(bool serial, std::vector<std::string> only) {
  Bench b;
  b.serial = serial;
  b.self = this_executable();
  b.driver_exe = std::string(KQ_BINARY_DIR) + "/korvidqeld-driver";
  // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kq-bench-segfast-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  b.tmp = tmpl;
  if (!b.origin.start(b.self)) {
    std::fprintf(stderr, "bench_segfast: the origin did not start\n");
    std::filesystem::remove_all(b.tmp);
    return 2;
  }
  if (access(b.driver_exe.c_str(), X_OK) == 0) b.driver = start_driver(b);
  if (!b.driver) std::fprintf(stderr, "bench_segfast: no command driver at %s; accelerator rows are empty\n", b.driver_exe.c_str());
  auto wanted = [&only](const char* name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };

  // By default the calls below return at once and the fetches overlap with the scenarios. With
  // --serial each returns only when its fetch has ended, so the wanted ones run in turn before the
  // first scenario.
  std::future<Sequential> seq_a, seq_b, seq_c;
  if (wanted("A")) seq_a = sequential_of(b, kShapeA, "A-seq");
  if (wanted("B")) seq_b = sequential_of(b, kShapeB, "B-seq");
  if (wanted("C")) seq_c = sequential_of(b, kShapeC, "C-seq");

  if (wanted("A"))
    compare(b, "A", kShapeA, seq_a, [](Row& r, double seq) {
      r.target = "<= 4.79 s, <= 0.227 x seq";
      // 1.1 x 4.35 s = 4.785 s, and 1 / 4.4 = 0.227 of the sequential time. If that time is 21 s,
      // the second condition is the tighter one, at 4.77 s.
      r.met = r.value <= 1.1 * kBestA && r.value * 4.4 <= seq;
      r.note = "best by the ramp " + std::to_string(kBestA).substr(0, 4) + " s: x" +
               std::to_string(r.value / kBestA).substr(0, 4) + "; " + r.note;
    });
  if (wanted("C"))
    compare(b, "C", kShapeC, seq_c, [](Row& r, double) {
      r.target = "<= 4 429s, served exact";
      // A count of -1 means that none was taken, and it does not pass.
      r.met = r.throttled >= 0 && r.throttled <= 4 && r.wrong == 0;
    });
  if (wanted("first")) first_fragment(b);
  if (wanted("seek")) seek(b);
  if (wanted("stalls")) stalls(b);
  // The shared driver ends before the cost scenario starts its own. The pointer is kept, because B
  // tests it to learn whether a driver could be started and then replaces it with a fresh one.
  if (b.driver) b.driver->finish();
  if (wanted("cost")) cost(b);
  // B last: its sequential fetch is the longest part of the run.
  if (wanted("B")) {
    b.driver = b.driver ? start_driver(b) : nullptr;
    compare(b, "B", kShapeB, seq_b, [](Row& r, double) {
      r.target = "<= 11.7 s";
      r.met = r.value <= 11.7;
    });
    if (b.driver) b.driver->finish();
  }

  // The sort has to be stable: rows of one scenario compare equal, and the indented rows must stay
  // below the row they refer to.
  std::stable_sort(b.rows.begin(), b.rows.end(),
                   [](const Row& x, const Row& y) { return scenario_rank(x.scenario) < scenario_rank(y.scenario); });
  print_table(b.rows);
  std::filesystem::remove_all(b.tmp);
  rt::shutdown();
  return 0;
}

}  // namespace

}  // namespace kq::bench

int main(int argc, char** argv) {
  // Origin::start() runs this same program with --origin, so this test comes before the arguments
  // are read as scenario names.
  if (argc > 1 && std::strcmp(argv[1], "--origin") == 0) return kq::bench::run_origin_process();
  bool serial = false;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    // Any other argument is taken as a scenario name; one that matches none selects nothing.
    if (std::strcmp(argv[i], "--serial") == 0) serial = true;
    else only.emplace_back(argv[i]);
  }
  return kq::bench::run_bench(serial, only);
}
