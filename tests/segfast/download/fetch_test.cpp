/*
 * Fetches single resources from the loopback origin and checks how an answer is classed, how many
 * bytes are counted for it and which route was taken. The fetch() helper blocks until the call is
 * through; the store handed to it supplies the timing and collects the byte count and the time of
 * last progress. Both the byte count and the hit counters keep growing, so tests that reuse them
 * compare values from before and after a fetch. The route test also depends on route memory that
 * the whole process shares, so it empties that first and takes a host name of its own for each
 * step.
 */
#include "segfast/download/fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "loopback_kit.h"
#include "net/routes.h"
#include "rt/task.h"

namespace kq::segfast {
namespace {

using fakes::Answer;
using testing::kit;
using namespace std::chrono_literals;

// 24 MiB, that is 24 × 1,048,576 bytes. A body of exactly this size is still accepted.
constexpr std::size_t kSegmentLimit = 25'165'824;

// Two levels of failure: the outer result tells whether the call ran at all and fails the test,
// while the class of a refused answer is inside the FetchOutcome. After an outer failure a default
// outcome is returned, so the caller can go on.
FetchOutcome fetch(const std::string& url, SegKind kind, std::uint64_t index, std::shared_ptr<SegStore> store) {
  Result<FetchOutcome> r = rt::block_on(fetch_seg_resource(url, kind, index, std::move(store)));
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? std::move(r).value() : FetchOutcome{};
}

// The sum over the whole store, not over one fragment, so callers subtract an earlier reading.
std::uint64_t bytes_of(const testing::TestStore& store) {
  return store->with_stats([](SegStats& s) { return s.bytes; });
}

// One answer and what has to become of it. The row number also serves as path and fragment index,
// which keeps the rows apart.
struct ClassCase {
  const char* name;
  SegKind kind;
  Answer answer;
  std::optional<FetchFailure> failure;  // none: the body is answered
  std::optional<std::uint64_t> counted;  // bytes of the fragment statistics, when checked exactly
};

Answer sized(std::size_t n) { return Answer::ok(std::string(n, 'x'), "video/mp2t"); }
// Declares a length that the five-byte body does not have, to show that the header alone decides
// and nothing is counted.
Answer with_length(std::string length) { return Answer::ok("short", "video/mp2t").header("Content-Length", std::move(length)); }

TEST(FetchSegResource, SortsEveryAnswerIntoItsClass) {
  testing::ScopedSettings settings;
  SegTiming timing = testing::scaled_timing();
  timing.request_time_limit = 10s;  // 24 MiB under a sanitizer takes a while
  // Some rows sit right at a rule's edge: 25165825 and 2097153 are one byte over the fragment and
  // init limits, and a key must have 16 bytes, neither 15 nor 17. The html check heeds capitals,
  // so "Text/HTML" passes and its 6 bytes count. Init and key bodies count 0 bytes even when
  // accepted, as the statistics cover fragments. The gzip row decodes to 3 MiB, over the 2 MiB for
  // init, so the limit holds for the decoded size. Two rows that break off during the body leave
  // the count open.
  const std::vector<ClassCase> cases = {
      {"fragment body", SegKind::Segment, sized(3000), std::nullopt, 3000},
      {"fragment at the limit", SegKind::Segment, sized(kSegmentLimit), std::nullopt, kSegmentLimit},
      {"Content-Length over the limit is not read", SegKind::Segment, with_length("25165825"),
       FetchFailure::Rejected, 0},
      {"init Content-Length over its limit", SegKind::Init, with_length("2097153"), FetchFailure::Rejected, 0},
      {"html with a charset", SegKind::Segment, Answer::ok("<html>", "text/html; charset=utf-8"),
       FetchFailure::Rejected, 0},
      {"html in capitals is read", SegKind::Segment, Answer::ok("<html>", "Text/HTML"), std::nullopt, 6},
      {"key of 16 bytes", SegKind::Key, sized(16), std::nullopt, 0},
      {"key of 15 bytes", SegKind::Key, sized(15), FetchFailure::Rejected, 0},
      {"key of 17 bytes", SegKind::Key, sized(17), FetchFailure::Rejected, 0},
      {"empty key", SegKind::Key, sized(0), FetchFailure::Rejected, 0},
      {"empty fragment", SegKind::Segment, sized(0), FetchFailure::Transient, 0},
      {"empty init", SegKind::Init, sized(0), FetchFailure::Transient, 0},
      {"init body", SegKind::Init, sized(100), std::nullopt, 0},
      {"304", SegKind::Segment, Answer::with_status(304), FetchFailure::Transient, 0},
      {"500", SegKind::Segment, Answer::with_status(500, "oops"), FetchFailure::Transient, 0},
      {"204", SegKind::Segment, Answer::with_status(204), FetchFailure::Transient, 0},
      {"206", SegKind::Segment, Answer::with_status(206, "part"), FetchFailure::Transient, 0},
      {"401", SegKind::Segment, Answer::with_status(401, "who"), FetchFailure::Rejected, 0},
      {"404", SegKind::Segment, Answer::with_status(404, "gone"), FetchFailure::Rejected, 0},
      {"410", SegKind::Segment, Answer::with_status(410, "gone"), FetchFailure::Rejected, 0},
      {"403", SegKind::Segment, Answer::with_status(403, "no"), FetchFailure::Throttled, 0},
      {"429", SegKind::Segment, Answer::with_status(429, "slow down"), FetchFailure::Throttled, 0},
      {"gzip decoding past the init limit", SegKind::Init, sized(3 << 20).gzip(), FetchFailure::Rejected,
       std::nullopt},
      {"reset before the head", SegKind::Segment, sized(10).reset_early(), FetchFailure::Transient, 0},
      {"reset inside the body", SegKind::Segment, sized(5000).reset_after_head(1000), FetchFailure::Transient,
       std::nullopt},
  };
  testing::TestStore store(cases.size(), timing);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ClassCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/class/" + std::to_string(i);
    kit().origin.on(path, c.answer);
    const std::uint64_t before = bytes_of(store);
    FetchOutcome out = fetch(kit().origin.url(path), c.kind, i, store.get());
    if (c.failure) {
      EXPECT_FALSE(out.ok());
      // Names are compared, not the enum values, so that a mismatch prints readable text.
      EXPECT_EQ(fetch_failure_name(out.failure), fetch_failure_name(*c.failure));
    } else {
      // Has to stop the test on failure, because the body is dereferenced next.
      ASSERT_TRUE(out.ok()) << fetch_failure_name(out.failure);
      EXPECT_EQ(*out.body, c.answer.body);
    }
    if (c.counted) {
      EXPECT_EQ(bytes_of(store) - before, *c.counted);
      const bool has_progress = store->last_progress(i).has_value();
      // Progress is noted for a fragment once bytes of it are counted: the 3000-byte fragment has
      // some, the valid 16-byte key has none.
      EXPECT_EQ(has_progress, c.kind == SegKind::Segment && *c.counted > 0);
    }
  }
}

TEST(FetchSegResource, StreamedFragmentPastTheLimitIsRejectedWithItsBytesCounted) {
  testing::ScopedSettings settings;
  SegTiming timing = testing::scaled_timing();
  timing.request_time_limit = 10s;  // 24 MiB under a sanitizer takes longer than the scaled limit
  testing::TestStore store(1, timing);
  // One byte too many, sent in chunks of 64 KiB, so the excess shows up while reading. 24 MiB are
  // 384 such chunks, and the last byte comes after them.
  kit().origin.on("/over", Answer::ok(std::string(kSegmentLimit + 1, 'y'), "video/mp2t").chunks(64 << 10));
  FetchOutcome out = fetch(kit().origin.url("/over"), SegKind::Segment, 0, store.get());
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(fetch_failure_name(out.failure), fetch_failure_name(FetchFailure::Rejected));
  // Every chunk before the one that crosses the limit is counted, that one is not.
  const std::uint64_t counted = bytes_of(store);
  // The count can reach the limit exactly, if the pieces arrive as they were sent. The client may
  // read in other sizes, hence the slack of 1 MiB below.
  EXPECT_LE(counted, kSegmentLimit);
  EXPECT_GT(counted, kSegmentLimit - (1u << 20));
  EXPECT_TRUE(store->last_progress(0).has_value());
}

TEST(FetchSegResource, TriesTheRoutesInOrderAndRemembersTheOneThatAnswered) {
  testing::ScopedSettings settings;
  settings.proxy_on(kit().proxy.url());
  // An earlier fetch in the same process may have left routes behind, and those would change the
  // order tried here.
  testing::forget_remembered_routes();
  testing::TestStore store(3, testing::scaled_timing());
  auto& origin = kit().origin;
  auto& proxy = kit().proxy;

  {
    SCOPED_TRACE("429 through the proxy, 200 directly");
    const std::string url = testing::routed_url("seg-throttle.test", "/routes/a");
    const std::size_t origin_before = origin.hits("/routes/a");
    origin.on("/routes/a", Answer::ok("direct body", "video/mp2t"));
    // The proxy now answers by itself and passes nothing on, so the single hit at the origin below
    // is the direct request.
    proxy.answer_all(429);
    const std::size_t proxy_before = proxy.hits();
    FetchOutcome out = fetch(url, SegKind::Segment, 0, store.get());
    ASSERT_TRUE(out.ok()) << fetch_failure_name(out.failure);
    EXPECT_EQ(*out.body, "direct body");
    EXPECT_EQ(proxy.hits() - proxy_before, 1u);
    EXPECT_EQ(origin.hits("/routes/a") - origin_before, 1u);
    // Asks for the order that the next fetch of this host would use: both routes remain, with the
    // one that worked in front.
    const auto routes = net::select_routes(url);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_FALSE(routes[0].via_proxy) << "the direct route is remembered";
  }
  {
    SCOPED_TRACE("200 through the proxy never tries the direct route");
    const std::string url = testing::routed_url("seg-first.test", "/routes/b");
    const std::size_t origin_before = origin.hits("/routes/b");
    origin.on("/routes/b", Answer::ok("proxied body", "video/mp2t"));
    // Lets the proxy forward again. The body then comes from the origin through it, so each side
    // counts one hit.
    proxy.answer_all(std::nullopt);
    const std::size_t proxy_before = proxy.hits();
    FetchOutcome out = fetch(url, SegKind::Segment, 1, store.get());
    ASSERT_TRUE(out.ok()) << fetch_failure_name(out.failure);
    EXPECT_EQ(*out.body, "proxied body");
    EXPECT_EQ(proxy.hits() - proxy_before, 1u);
    EXPECT_EQ(origin.hits("/routes/b") - origin_before, 1u);
    EXPECT_TRUE(net::select_routes(url)[0].via_proxy);
  }
  {
    SCOPED_TRACE("404 through the proxy, a time-out directly: the last class counts");
    SegTiming timing = testing::scaled_timing();
    timing.request_time_limit = 300ms;
    // The time limit is taken from the store, so the shorter one needs a store of its own.
    testing::TestStore short_store(1, timing);
    const std::string url = testing::routed_url("seg-timeout.test", "/routes/c");
    const std::size_t origin_before = origin.hits("/routes/c");
    // The 2 s delay is far beyond the limit of 300 ms. The 404 alone would be Rejected; Transient
    // shows that the direct attempt, made last, decides.
    origin.on("/routes/c", Answer::ok("late", "video/mp2t").delay(2000ms));
    proxy.answer_all(404);
    FetchOutcome out = fetch(url, SegKind::Segment, 0, short_store.get());
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(fetch_failure_name(out.failure), fetch_failure_name(FetchFailure::Transient));
    EXPECT_EQ(origin.hits("/routes/c") - origin_before, 1u);
    EXPECT_EQ(net::select_routes(url)[0].via_proxy, true) << "nothing remembered after a failure";
    // The proxy is shared by the whole process, so the forced 404 must not stay in place.
    proxy.answer_all(std::nullopt);
  }
}

}  // namespace
}  // namespace kq::segfast
