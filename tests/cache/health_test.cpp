/*
 * Tests the per-source health book: counts of successes and failures, the last error text, and the
 * trip set off by three ordinary failures in a row. Table cases replay steps on a fresh book and
 * compare the whole entry. Further tests move the clock to see a trip last, fade in rows() and be
 * ended by trip_gate(). The JSON test uses the process-wide book, and the last test records from
 * several threads at once.
 */
#include "cache/health.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/memory_clock.h"

namespace kq::cache {
namespace {

using Step = std::function<void(HealthBook&)>;

// The step runs later, when the table is replayed, so it owns its message. All three step makers
// record under "s", the name the table test looks up.
Step fail(std::string message) {
  return [m = std::move(message)](HealthBook& b) { b.record_failure("s", m); };
}
Step search_fail(std::string message) {
  return [m = std::move(message)](HealthBook& b) { b.record_search_failure("s", m); };
}
Step succeed(std::int64_t ms) {
  return [ms](HealthBook& b) { b.record_success("s", ms); };
}

// n counts units, not bytes: 200 times "错" is 200 characters but 600 bytes.
std::string repeated(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

struct HealthCase {
  const char* name;
  std::vector<Step> steps;
  // Written by position: last error text, trip time, successes, failures, last duration in ms,
  // failures in a row. The duration is -1 when the latest record is a failure.
  HealthEntry want;
};

// An ordinary failure raises both the total and the run, and the third in a row stamps the trip
// with the current time. A failure with HTTP 429 as a whole part between "；" marks raises the
// total and leaves the run alone, as does a search failure.
TEST(HealthBook, RecordsFollowTheTripRule) {
  const std::uint64_t t = 7'000;
  // Longer than the limit of 120 characters. A search failure keeps 120 characters after its
  // three-character prefix, so 123 in all.
  const std::string long_message = repeated("错", 200);
  const HealthCase cases[] = {
      {"two failures do not trip", {fail("HTTP 500"), fail("HTTP 500")}, {"HTTP 500", std::nullopt, 0, 2, -1, 2}},
      {"the third failure trips",
       {fail("HTTP 500"), fail("HTTP 500"), fail("HTTP 502")},
       {"HTTP 502", t, 0, 3, -1, 3}},
      {"429 counts as a failure only",
       {fail("HTTP 429"), fail("HTTP 429"), fail("HTTP 429")},
       {"HTTP 429", std::nullopt, 0, 3, -1, 0}},
      {"a 429 answer on one of the routes is throttling",
       {fail("网络错误：x；HTTP 429"), fail("HTTP 429；HTTP 502"), fail("HTTP 429")},
       {"HTTP 429", std::nullopt, 0, 3, -1, 0}},
      {"the digits 429 elsewhere are an ordinary failure",
       {fail("网络错误：x"), fail("code 4290"), fail("解析错误: expected ',' at line 1 column 429")},
       {"解析错误: expected ',' at line 1 column 429", t, 0, 3, -1, 3}},
      {"a status that only starts with 429 is no throttling",
       {fail("HTTP 4290"), fail("HTTP 4291"), fail("xHTTP 429")},
       {"xHTTP 429", t, 0, 3, -1, 3}},
      {"success clears trip, run and text, keeps fail",
       {fail("a"), fail("b"), fail("c"), succeed(35)},
       {"", std::nullopt, 1, 3, 35, 0}},
      {"search failures never trip and keep the run",
       {fail("a"), search_fail("x"), search_fail("y"), search_fail("z")},
       {"搜索：z", std::nullopt, 0, 4, -1, 1}},
      {"search failure text is cut before the prefix",
       {search_fail(long_message)},
       {"搜索：" + repeated("错", 120), std::nullopt, 0, 1, -1, 0}},
      {"failure text is cut to 120 characters", {fail(long_message)}, {repeated("错", 120), std::nullopt, 0, 1, -1, 1}},
      {"success after a search failure", {search_fail("x"), succeed(0)}, {"", std::nullopt, 1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    // A fresh clock and book for each row keep runs from carrying over; the clock stands still, so
    // a trip is stamped with exactly t.
    platform::TestClock clock(t);
    HealthBook book(clock);
    for (const auto& step : c.steps) step(book);
    EXPECT_EQ(book.entry("s"), c.want) << c.name;
  }
}

TEST(HealthBook, FurtherFailuresRestampTheTripAndTheGateEndsIt) {
  platform::TestClock clock(0);
  HealthBook book(clock);
  for (int i = 0; i < 3; ++i) book.record_failure("s", "HTTP 500");
  EXPECT_FALSE(book.trip_gate("s"));
  clock.set_ms(200'000);
  book.record_failure("s", "HTTP 500");  // restamped at 200 s
  clock.set_ms(300'000);
  EXPECT_FALSE(book.trip_gate("s")) << "the count runs from the last stamp";
  // The window of 300 s counts from the stamp at 200 s, so the gate is still shut at 499,999 ms
  // and opens at 500,000 ms.
  clock.set_ms(499'999);
  EXPECT_FALSE(book.trip_gate("s"));
  clock.set_ms(500'000);
  EXPECT_TRUE(book.trip_gate("s"));
  // Opening the gate also resets the entry. Had the run stayed at 4, one more failure could trip
  // the source again at once.
  EXPECT_EQ(book.entry("s")->consecutive, 0u);
  EXPECT_FALSE(book.entry("s")->tripped_at.has_value());
  // Three fresh attempts before the next trip.
  book.record_failure("s", "HTTP 500");
  book.record_failure("s", "HTTP 500");
  EXPECT_TRUE(book.trip_gate("s"));
  book.record_failure("s", "HTTP 500");
  EXPECT_FALSE(book.trip_gate("s"));
  EXPECT_TRUE(book.trip_gate("never recorded"));
}

TEST(HealthBook, RowsAreSortedAndTripsFadeWithoutTheGate) {
  platform::TestClock clock(1'000);
  HealthBook book(clock);
  for (int i = 0; i < 3; ++i) book.record_failure("b", "HTTP 500");
  book.record_success("a", 12);
  book.record_success("B", 3);
  std::vector<SourceHealth> rows = book.rows();
  ASSERT_EQ(rows.size(), 3u);
  // Names are ordered by byte value, so the capital "B" comes before "a".
  EXPECT_EQ(rows[0], (SourceHealth{"B", 1, 0, 3, false, ""}));
  EXPECT_EQ(rows[1], (SourceHealth{"a", 1, 0, 12, false, ""}));
  EXPECT_EQ(rows[2], (SourceHealth{"b", 0, 3, -1, true, "HTTP 500"}));
  // rows() works out tripped from the clock at the time of reading; the stored stamp stays until
  // the gate or a success clears it.
  clock.advance_ms(kTripWindowMs - 1);
  EXPECT_TRUE(book.rows()[2].tripped);
  clock.advance_ms(1);
  EXPECT_FALSE(book.rows()[2].tripped);
  EXPECT_TRUE(book.entry("b")->tripped_at.has_value()) << "rows() changes nothing";
}

TEST(SourceHealthCommand, AnswersTheRowsAsJsonObjectsInMemberOrder) {
  platform::TestClock clock(50);
  set_memory_clock(&clock);
  // The book is shared by the whole process, and entries from earlier tests would show up as extra
  // rows.
  SOURCE_HEALTH().clear();
  record_source_failure("乙", "HTTP 404");
  record_source_success("甲", 7);
  // This puts last_ms back to -1 although the success before it recorded 7; the success count
  // stays 1.
  record_search_failure("甲", "暂不支持搜索");
  EXPECT_EQ(source_health_json(),
            // 乙 (E4 B9 99) sorts before 甲 (E7 94 B2) byte by byte.
            R"([{"name":"乙","ok":0,"fail":1,"last_ms":-1,"tripped":false,"last_error":"HTTP 404"},)"
            R"({"name":"甲","ok":1,"fail":1,"last_ms":-1,"tripped":false,"last_error":"搜索：暂不支持搜索"}])");
  SOURCE_HEALTH().clear();
  EXPECT_EQ(source_health_json(), "[]");
  set_memory_clock(nullptr);
}

}  // namespace
}  // namespace kq::cache

namespace kq::cache {
namespace {

TEST(HealthBook, ConcurrentRecordsLoseNoCount) {
  platform::TestClock clock(0);
  HealthBook book(clock);
  constexpr int kThreads = 4, kEach = 2'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&book, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2) {
          book.record_failure("s", "HTTP 500");
        } else {
          book.record_success("s", i);
        }
        (void)book.trip_gate("s");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The totals are the only fields with a fixed outcome: two threads of each kind make 2 * 2,000 =
  // 4,000 records. The run, the trip and the last duration depend on how the threads interleave,
  // and trip_gate() may reset the first two.
  const HealthEntry e = *book.entry("s");
  EXPECT_EQ(e.ok, std::uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(e.fail, std::uint64_t{kThreads / 2 * kEach});
}

}  // namespace
}  // namespace kq::cache
