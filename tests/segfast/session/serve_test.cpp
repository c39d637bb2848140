// Serving: seg_get's answers and bounded waits, its one repair, and seg_support, against a loopback
// origin with scaled serving times (silence 400 ms, 1.2 s in all, 500 ms on request).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rt/task.h"
#include "segfast/session/serve.h"
#include "session_kit.h"

namespace kq::segfast::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

struct Timed {
  std::string bytes;
  Ms took{0};
};

// The time covers the whole blocking call. The cast drops fractions of a millisecond and timers
// are not exact, so the lower bounds in these tests sit 10 ms under the configured times, such as
// 390 for a silence of 400.
Timed timed_get(SegSessions& sessions, const std::string& id, std::uint64_t sn, bool preview = false,
                bool repair = false) {
  const auto t0 = Clock::now();
  std::string bytes = run(seg_get(sessions, id, sn, preview, repair));
  return {std::move(bytes), std::chrono::duration_cast<Ms>(Clock::now() - t0)};
}

// `key` selects the list in which `url` is looked up: true for the keys, false for the inits.
Timed timed_support(SegSessions& sessions, const std::string& id, const std::string& url, bool key) {
  const auto t0 = Clock::now();
  std::string bytes = run(seg_support(sessions, id, url, key));
  return {std::move(bytes), std::chrono::duration_cast<Ms>(Clock::now() - t0)};
}

// Far below the silence: the call did not wait.
constexpr Ms kAtOnce{250};

// A fragment whose head comes only after the test is over.
std::string silent_fragment(SessionWorld& world, const std::string& path) {
  // The 20 s delay outlasts the longest wait of seg_get, yet stays below the kit's request limit
  // of 30 s, so the fragment remains pending rather than failed.
  world.origin.on(path, fakes::Answer::ok("late").delay(Ms(20000)));
  return world.origin.url(path);
}

TEST(SegGet, StoredFragmentAtOnceAndPreviewSendsNothing) {
  SessionWorld world;
  const std::string id = world.begin(world.fragments("st", 3));
  ASSERT_TRUE(world.wait_finished(id));
  std::shared_ptr<SegSession> session = world.sessions->find(id);
  // Both receivers are taken after the download has finished, so any change they report comes from
  // the calls below.
  rt::WatchReceiver<std::uint64_t> waiting = session->store->subscribe_waiting_for();
  rt::WatchReceiver<std::uint64_t> wanted = session->wanted.subscribe();
  // The receivers stay usable without the session, so the test gives up its own share before
  // making the calls.
  session.reset();

  const Timed preview = timed_get(*world.sessions, id, 1, true);
  EXPECT_EQ(preview.bytes, fragment_body("st1"));
  EXPECT_LT(preview.took, kAtOnce);
  EXPECT_FALSE(waiting.has_changed());
  EXPECT_FALSE(wanted.has_changed());

  const Timed plain = timed_get(*world.sessions, id, 2);
  EXPECT_EQ(plain.bytes, fragment_body("st2"));
  EXPECT_LT(plain.took, kAtOnce);
  // A plain call announces its index to the store even when the fragment is already there; the
  // preview above announced nothing.
  EXPECT_TRUE(waiting.has_changed());
  EXPECT_EQ(waiting.borrow(), 2u);
  EXPECT_FALSE(wanted.has_changed()) << "a stored fragment moves no priority";
}

TEST(SegGet, OutOfRangeOrUnknownIsEmptyAtOnceWithoutSends) {
  SessionWorld world;
  // With one fragment, index 1 is the first one out of range. The silent answer means that a call
  // which did wait would show in its time.
  const std::string id = world.begin({silent_fragment(world, "/oor/0.ts")});
  std::shared_ptr<SegSession> session = world.sessions->find(id);
  rt::WatchReceiver<std::uint64_t> waiting = session->store->subscribe_waiting_for();
  session.reset();
  const Timed past_end = timed_get(*world.sessions, id, 1);
  EXPECT_TRUE(past_end.bytes.empty());
  EXPECT_LT(past_end.took, kAtOnce);
  EXPECT_FALSE(waiting.has_changed());
  // Identifiers carry the process id after `v2-`, so this one matches no session of this process.
  const Timed unknown = timed_get(*world.sessions, "v2-0-0-0", 0);
  EXPECT_TRUE(unknown.bytes.empty());
  EXPECT_LT(unknown.took, kAtOnce);
}

TEST(SegGet, SilentFragmentEmptyAfterTheSilenceAndAtOnceForPreview) {
  SessionWorld world;
  const std::string id = world.begin({silent_fragment(world, "/quiet/0.ts")});
  const Timed preview = timed_get(*world.sessions, id, 0, true);
  EXPECT_TRUE(preview.bytes.empty());
  EXPECT_LT(preview.took, kAtOnce);

  const Timed waited = timed_get(*world.sessions, id, 0);
  EXPECT_TRUE(waited.bytes.empty());
  // The bounds tell the two limits apart: at least the silence of 400 ms, less the slack, and
  // below the whole wait of 1,200 ms.
  EXPECT_GE(waited.took, Ms(390));
  EXPECT_LT(waited.took, Ms(1150)) << "the silence, not the whole wait, ended it";
}

TEST(SegGet, TricklingFragmentIsWaitedForUpToTheWholeWait) {
  SessionWorld world;
  // 4,000 bytes at 20 bytes every 50 ms: chunks keep coming for 10 s.
  world.origin.on("/drip/0.ts", fakes::Answer::ok(fragment_body("d", 4000), "video/mp2t").paced(20, Ms(50)));
  const std::string id = world.begin({world.origin.url("/drip/0.ts")});
  const Timed waited = timed_get(*world.sessions, id, 0);
  EXPECT_TRUE(waited.bytes.empty());
  // Chunks 50 ms apart never leave a gap of 400 ms, so the silence cannot end this wait and only
  // the total of 1,200 ms can.
  EXPECT_GE(waited.took, Ms(1190));
  EXPECT_LT(waited.took, Ms(3000));
  // The fragment is incomplete, so a count above zero shows that bytes are counted as they arrive
  // and that the origin really was trickling.
  EXPECT_GT(world.sessions->progress(id).bytes, 0u);
}

TEST(SegGet, FragmentArrivingDuringTheWaitIsAnswered) {
  SessionWorld world;
  // 1,000 bytes at 100 every 60 ms: done after about 600 ms, past the silence counted from the call.
  const std::string body = fragment_body("arrive", 1000);
  world.origin.on("/arrive/0.ts", fakes::Answer::ok(body, "video/mp2t").paced(100, Ms(60)));
  const std::string id = world.begin({world.origin.url("/arrive/0.ts")});
  const Timed got = timed_get(*world.sessions, id, 0);
  EXPECT_EQ(got.bytes, body);
  // The body needs about 600 ms, more than the silence of 400 ms, so this passes only if arriving
  // chunks extend the wait. The bound keeps the answer inside the whole wait.
  EXPECT_LT(got.took, Ms(1190));
}

TEST(SegGet, AwaitedStalledFragmentIsServedByTheHedgedRequest) {
  SegTiming timing = session_timing();
  timing.serve_silence = 1500ms;  // far past the stall time: only a second request answers in time
  timing.serve_total = 3s;
  SessionWorld world(timing);
  const std::string body = fragment_body("hedged");
  // The handler holds its own share of the counter, and the counter is atomic because requests may
  // be handled on other threads than the test's.
  auto tries = std::make_shared<std::atomic<int>>(0);
  // The first request sends its head and then nothing; the second one is served at once.
  world.origin.on("/stalled/0.ts", [tries, body](const fakes::Request&) {
    fakes::Answer answer = fakes::Answer::ok(body, "video/mp2t");
    if (++*tries == 1) answer.stall(0);
    return answer;
  });
  const std::string id = world.begin({world.origin.url("/stalled/0.ts")});
  // The first request must have reached the origin before the call, so that the call finds a
  // stalled download and not one that has yet to start.
  ASSERT_TRUE(world.origin.wait_for_hits("/stalled/0.ts", 1, Ms(5000)));
  const Timed got = timed_get(*world.sessions, id, 0);
  EXPECT_EQ(got.bytes, body);
  // The kit sets the stall time to 140 ms; an earlier answer would mean that the second request
  // did not wait for it.
  EXPECT_GE(got.took, Ms(130)) << "the second request waits for the stall time";
  EXPECT_LT(got.took, Ms(1400)) << "answered by the second request, not by the end of the silence";
  EXPECT_EQ(world.origin.hits("/stalled/0.ts"), 2u);
}

TEST(SegGet, FailedOrFinishedDownloadIsEmptyAtOnce) {
  SessionWorld world;
  std::vector<std::string> urls = world.fragments("fin", 2);
  // Registering the path again replaces the good answer that `fragments` gave it, so fragment 0 is
  // stored and fragment 1 fails.
  world.origin.on("/fin/1.ts", fakes::Answer::with_status(404));
  const std::string id = world.begin(urls);
  ASSERT_TRUE(world.wait_finished(id));
  const Timed failed = timed_get(*world.sessions, id, 1);
  EXPECT_TRUE(failed.bytes.empty());
  EXPECT_LT(failed.took, kAtOnce);
  // A 404 is not retried by a repair.
  const std::size_t hits = world.origin.hits("/fin/1.ts");
  const Timed repaired = timed_get(*world.sessions, id, 1, false, true);
  EXPECT_TRUE(repaired.bytes.empty());
  EXPECT_EQ(world.origin.hits("/fin/1.ts"), hits);
}

TEST(SegGet, FinishedWithoutTheFragmentIsEmptyAtOnce) {
  SessionWorld world;
  const std::string id = world.begin({silent_fragment(world, "/stop/0.ts"), silent_fragment(world, "/stop/1.ts")});
  // The downloader ends (its `wanted` closes) while the fragment is still missing.
  std::shared_ptr<SegSession> session = world.sessions->find(id);
  session->downloader.abort();
  // The aborted downloader is not relied on to set the flag, so the test sets it. Fragment 1 is
  // then neither stored nor failed, and the call has to answer from the end of the download alone.
  session->store->with_stats([](SegStats& stats) { stats.finished = true; });
  session.reset();
  const Timed got = timed_get(*world.sessions, id, 1);
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_LT(got.took, kAtOnce);
}

TEST(SegGet, RepairRetriesATransientFailureOnce) {
  SessionWorld world;
  std::vector<std::string> urls = world.fragments("rep", 3);
  // Fragment 1 fails for the download and its one retry, then works; fragment 2 always fails.
  auto tries = std::make_shared<std::atomic<int>>(0);
  const std::string body1 = fragment_body("rep1");
  world.origin.on("/rep/1.ts", [tries, body1](const fakes::Request&) {
    // Requests 1 and 2 get a 503, which uses up the download and its retry; request 3, the repair,
    // gets the body.
    return ++*tries <= 2 ? fakes::Answer::with_status(503) : fakes::Answer::ok(body1, "video/mp2t");
  });
  world.origin.on("/rep/2.ts", fakes::Answer::with_status(500));
  const std::string id = world.begin(urls);
  ASSERT_TRUE(world.wait_finished(id));
  const SegProgress before = world.sessions->progress(id);
  // Fragments 1 and 2 have failed and fragment 0 is stored. The checks below compare against this
  // state.
  ASSERT_EQ(before.failed, 2u);
  ASSERT_EQ(before.done, 1u);

  // A preview never repairs.
  const std::size_t hits1 = world.origin.hits("/rep/1.ts");
  EXPECT_TRUE(timed_get(*world.sessions, id, 1, true, true).bytes.empty());
  EXPECT_EQ(world.origin.hits("/rep/1.ts"), hits1);

  const Timed repaired = timed_get(*world.sessions, id, 1, false, true);
  EXPECT_EQ(repaired.bytes, body1);
  const SegProgress after = world.sessions->progress(id);
  // A successful repair moves the fragment from failed to done, so both counts shift by one. The
  // range {0, 2} excludes its end and covers fragments 0 and 1.
  EXPECT_EQ(after.done, before.done + 1);
  EXPECT_EQ(after.failed, before.failed - 1);
  EXPECT_EQ(world.sessions->ranges(id), (SegRanges{{0, 2}}));

  const std::size_t hits2 = world.origin.hits("/rep/2.ts");
  // The first repair sends one request and fails; the second call sends none, because the
  // fragment's repair is spent. The failed count stays at 1, so a failed repair is not counted
  // again.
  EXPECT_TRUE(timed_get(*world.sessions, id, 2, false, true).bytes.empty());
  EXPECT_EQ(world.origin.hits("/rep/2.ts"), hits2 + 1);
  EXPECT_TRUE(timed_get(*world.sessions, id, 2, false, true).bytes.empty());
  EXPECT_EQ(world.origin.hits("/rep/2.ts"), hits2 + 1) << "one repair per fragment";
  EXPECT_EQ(world.sessions->progress(id).failed, 1u);
}

TEST(SegGet, EndingTheSessionEndsAWaitAtOnce) {
  for (const bool by_clear : {false, true}) {
    SessionWorld world;
    const std::string id = world.begin({silent_fragment(world, "/wait/0.ts")});
    // The call runs as its own task, so this thread is free to end the session while the call
    // waits.
    rt::Task<std::string> waiting = rt::spawn(seg_get(*world.sessions, id, 0, false, false));
    // The pause is long enough for the call to begin waiting and shorter than the silence of 400
    // ms, so the task must still be pending.
    std::this_thread::sleep_for(Ms(100));
    ASSERT_FALSE(waiting.ready());
    const auto ended_at = Clock::now();
    if (by_clear) {
      world.sessions->clear();
    } else {
      world.sessions->end(id);
    }
    // The outer result belongs to the task and the inner one to seg_get, so both must be ok before
    // the string is read.
    Result<Result<std::string>> got = rt::block_on(waiting.join());
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - ended_at);
    ASSERT_TRUE(got.ok() && got->ok()) << by_clear;
    EXPECT_TRUE((*got)->empty()) << by_clear;
    // After the pause about 300 ms of the silence remain, so an answer within 250 ms comes from
    // the end of the session and not from the silence running out.
    EXPECT_LT(took, kAtOnce) << by_clear;
  }
}

TEST(SegSupport, OnlyListedAddressesWithinTheBudget) {
  SessionWorld world;
  const std::string key16(16, 'k');
  world.origin.on("/key16", fakes::Answer::ok(key16, "application/octet-stream"));
  // The unlisted address would serve a valid key, so an empty answer for it can come only from the
  // exact comparison with the listed addresses.
  world.origin.on("/key16/", fakes::Answer::ok(key16, "application/octet-stream"));
  world.origin.on("/key17", fakes::Answer::ok(std::string(17, 'k'), "application/octet-stream"));
  world.origin.on("/slowkey", fakes::Answer::ok(key16, "application/octet-stream").delay(Ms(5000)));
  world.origin.on("/init.mp4", fakes::Answer::ok(fragment_body("init"), "video/mp4"));
  const SupportUrls support{{world.origin.url("/key16"), world.origin.url("/key17"), world.origin.url("/slowkey")},
                            {world.origin.url("/init.mp4")}};
  const std::string id = world.begin({silent_fragment(world, "/sup/0.ts")}, 0, support);

  EXPECT_EQ(timed_support(*world.sessions, id, world.origin.url("/key16"), true).bytes, key16);
  EXPECT_EQ(timed_support(*world.sessions, id, world.origin.url("/init.mp4"), false).bytes, fragment_body("init"));

  struct Refused {
    const char* what;
    std::string session;
    std::string url;
    bool key;
  };
  // The first three rows use a live session and addresses that the origin can serve, so nothing
  // but the lookup can refuse them.
  const std::vector<Refused> refused = {
      {"a trailing slash", id, world.origin.url("/key16/"), true},
      {"a key asked as an init", id, world.origin.url("/key16"), false},
      {"an init asked as a key", id, world.origin.url("/init.mp4"), true},
      {"an unknown session", "v2-0-0-0", world.origin.url("/key16"), true},
  };
  // The two successful calls above have already hit these paths; without the reset the zero counts
  // below could not hold.
  world.origin.clear_record();
  for (const Refused& r : refused) {
    EXPECT_TRUE(timed_support(*world.sessions, r.session, r.url, r.key).bytes.empty()) << r.what;
  }
  EXPECT_EQ(world.origin.hits("/key16"), 0u);
  EXPECT_EQ(world.origin.hits("/key16/"), 0u);
  EXPECT_EQ(world.origin.hits("/init.mp4"), 0u);

  // The address is listed, so one request goes out, but 17 bytes are not a 16-byte key and the
  // body is dropped after the fetch.
  EXPECT_TRUE(timed_support(*world.sessions, id, world.origin.url("/key17"), true).bytes.empty());
  EXPECT_EQ(world.origin.hits("/key17"), 1u);

  const Timed slow = timed_support(*world.sessions, id, world.origin.url("/slowkey"), true);
  EXPECT_TRUE(slow.bytes.empty());
  // The origin would take 5 s, so the call ends with the budget of 500 ms.
  EXPECT_GE(slow.took, Ms(490));
  EXPECT_LT(slow.took, Ms(2000));
  EXPECT_EQ(world.sessions->progress(id).done, 0u) << "nothing is stored";
}

TEST(SegSupport, SessionEndedDuringTheFetchAnswersEmpty) {
  SessionWorld world;
  // The delay of 300 ms fits in the budget of 500 ms and the body has a valid key length, so only
  // the end of the session can make the answer empty.
  world.origin.on("/late-key", fakes::Answer::ok(std::string(16, 'k'), "application/octet-stream").delay(Ms(300)));
  const std::string key = world.origin.url("/late-key");
  const std::string id = world.begin({silent_fragment(world, "/sup2/0.ts")}, 0, SupportUrls{{key}, {}});
  rt::Task<std::string> fetching = rt::spawn(seg_support(*world.sessions, id, key, true));
  // The session may end only once the request is at the origin; ending it earlier would test the
  // lookup of an unknown session instead.
  ASSERT_TRUE(world.origin.wait_for_hits("/late-key", 1, Ms(5000)));
  world.sessions->end(id);
  Result<Result<std::string>> got = rt::block_on(fetching.join());
  ASSERT_TRUE(got.ok() && got->ok());
  EXPECT_TRUE((*got)->empty());
}

}  // namespace
}  // namespace kq::segfast::testing
