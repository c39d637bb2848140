// Segment sessions: seg_begin's checks and failures, the cap under concurrent calls, progress and
// ranges, prioritize, seg_end and clear_sessions, against a loopback origin and a temporary root.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "rt/task.h"
#include "segfast/session/segment_list.h"
#include "session_kit.h"

namespace kq::segfast::testing {
namespace {

// `expected` is the exact failure text, so rows with several faults also fix the order of the
// checks.
struct BeginFailure {
  const char* what;
  std::vector<std::string> urls;
  std::uint64_t start;
  SupportUrls support;
  std::string expected;
};

TEST(SegBegin, RefusedArgumentsLeaveNothingBehind) {
  SessionWorld world;
  const std::vector<std::string> ok = world.fragments("ok", 2);
  const std::vector<std::string> too_many(20001, ok[0]);
  // Support lists go through the same two kinds of refusal as the fragments. In the row for key
  // order both lists are bad in different ways, and the address text shows that the keys were
  // checked first. Start 1 is valid for two fragments, so the range text in the row with too many
  // inits comes from the inits.
  const std::vector<BeginFailure> cases = {
      {"no fragments", {}, 0, {}, kInvalidRange},
      {"start at the count", ok, 2, {}, kInvalidRange},
      {"an ftp fragment", {ok[0], "ftp://127.0.0.1/x.ts"}, 0, {}, kInvalidAddress},
      {"a key with a user name", ok, 0, {{"http://u@127.0.0.1/k"}, {}}, kInvalidAddress},
      {"keys checked before inits", ok, 0, {{"ftp://127.0.0.1/k"}, too_many}, kInvalidAddress},
      {"too many inits", ok, 1, {{}, too_many}, kInvalidRange},
      {"a bad init after good keys", ok, 0, {{ok[0]}, {"http://:pw@127.0.0.1/i"}}, kInvalidAddress},
  };
  for (const BeginFailure& c : cases) {
    Result<std::string> got = world.try_begin(c.urls, c.start, c.support);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.message(), c.expected) << c.what;
  }
  // A refused call must leave no session, no folder and no request to the origin.
  EXPECT_EQ(world.sessions->size(), 0u);
  EXPECT_TRUE(folders_in(world.root.path()).empty());
  EXPECT_EQ(world.origin.total_hits(), 0u);
}

// An empty fragment list is refused, but empty support lists are normal: the session starts and
// keeps them empty.
TEST(SegBegin, EmptySupportListsAreNotChecked) {
  SessionWorld world;
  const std::string id = world.begin(world.fragments("s", 1), 0, SupportUrls{});
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(world.sessions->find(id)->support.keys.size(), 0u);
}

TEST(SegBegin, UnusableRootAnswersTemporaryFolderUnavailable) {
  TempDir dir;
  // The root is placed beneath a regular file, so its folder cannot be created. The registry is
  // built directly because SessionWorld uses a root that works.
  const std::filesystem::path not_a_folder = dir / "file";
  // The unnamed stream closes at the end of this statement, so the file is on disk before the
  // registry is used.
  std::ofstream(not_a_folder) << "x";
  fakes::Server origin;
  SegSessions sessions(env_at(not_a_folder / "seg"));
  Result<Result<std::string>> got = rt::block_on(sessions.begin({origin.url("/a.ts")}, 0, {}));
  // The outer result says that the task ran; the failure under test is in the inner one.
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->message(), kStoreUnavailable);
  EXPECT_EQ(sessions.size(), 0u);
  EXPECT_EQ(origin.total_hits(), 0u);
}

TEST(SegSessions, UnknownIdentifiersAnswerTheFixedValues) {
  SessionWorld world;
  // An unknown session reads as finished with every count at zero, so a caller polling for the end
  // does not wait forever.
  EXPECT_EQ(world.sessions->progress("v2-1-2-3"), (SegProgress{0, 0, 0, 0, true, 0}));
  EXPECT_TRUE(world.sessions->ranges("v2-1-2-3").empty());
  // Neither call returns anything to check; they only have to come back without harm for an
  // identifier that is not there.
  world.sessions->prioritize("v2-1-2-3", 0);
  world.sessions->end("v2-1-2-3");
  EXPECT_EQ(world.sessions->find("v2-1-2-3"), nullptr);
}

TEST(SegSessions, ADownloadFillsTheStoreAndSegEndRemovesItsFolder) {
  SessionWorld world;
  const std::string id = world.begin(world.fragments("all", 5));
  // Searching from position 0 makes this a test for the prefix: `v2-`, the process id and a dash.
  EXPECT_EQ(id.rfind("v2-" + std::to_string(::getpid()) + "-", 0), 0u) << id;
  EXPECT_TRUE(std::filesystem::is_directory(world.root / id));
  ASSERT_TRUE(world.wait_finished(id));
  // Five fragments of the kit's default 2,000 bytes make 10,000 bytes.
  EXPECT_EQ(world.sessions->progress(id), (SegProgress{5, 5, 5 * 2000, 0, true, 0}));
  EXPECT_EQ(world.sessions->ranges(id), (SegRanges{{0, 5}}));

  world.sessions->end(id);
  EXPECT_EQ(world.sessions->find(id), nullptr);
  EXPECT_EQ(world.sessions->progress(id), (SegProgress{0, 0, 0, 0, true, 0}));
  // The identifier is unknown as soon as `end` returns, but the store is released and its folder
  // removed later, so this part is polled.
  EXPECT_TRUE(eventually([&] { return !is_live_store(id) && !std::filesystem::exists(world.root / id); }));
}

TEST(SegSessions, RangesListTheStoredRuns) {
  SessionWorld world;
  std::vector<std::string> urls = world.fragments("runs", 7);
  for (int missing : {3, 4, 6}) world.origin.on("/runs/" + std::to_string(missing) + ".ts", fakes::Answer::with_status(404));
  const std::string id = world.begin(urls);
  ASSERT_TRUE(world.wait_finished(id));
  // Fragments 0, 1, 2 and 5 are stored. Each pair is a start and an excluded end, which gives {0,
  // 3} and {5, 6}.
  EXPECT_EQ(world.sessions->ranges(id), (SegRanges{{0, 3}, {5, 6}}));
  const SegProgress p = world.sessions->progress(id);
  EXPECT_EQ(p.done, 4u);
  EXPECT_EQ(p.failed, 3u);
  EXPECT_EQ(p.count, 7u);
}

TEST(SegSessions, PrioritizeMovesOnlyToIndicesInRange) {
  SessionWorld world;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/slow/" + std::to_string(i) + ".ts";
    // The long delay keeps all the fragments pending during the test, so no download completes
    // while the receivers are watched.
    world.origin.on(path, fakes::Answer::ok("x").delay(fakes::Millis(20000)));
    urls.push_back(world.origin.url(path));
  }
  const std::string id = world.begin(urls);
  std::shared_ptr<SegSession> session = world.sessions->find(id);
  ASSERT_NE(session, nullptr);
  rt::WatchReceiver<std::uint64_t> waiting = session->store->subscribe_waiting_for();
  rt::WatchReceiver<std::uint64_t> wanted = session->wanted.subscribe();

  // Index 4 equals the count and is the first one out of range, so neither channel may see a send.
  world.sessions->prioritize(id, 4);
  EXPECT_FALSE(waiting.has_changed());
  EXPECT_FALSE(wanted.has_changed());

  world.sessions->prioritize(id, 2);
  // There is no wait before this check: both sends must have happened by the time `prioritize`
  // returns.
  EXPECT_TRUE(waiting.has_changed());
  EXPECT_EQ(waiting.borrow(), 2u);
  EXPECT_TRUE(wanted.has_changed());
  EXPECT_EQ(wanted.borrow(), 2u);
}

TEST(SegSessions, AtMostThreeUnderConcurrentBegins) {
  SessionWorld world;
  const std::vector<std::string> urls = world.fragments("cap", 2);
  std::vector<rt::Task<Result<std::string>>> calls;
  // All the calls are spawned before any is awaited, so they compete for the three places, and the
  // cap has to hold at the moment a session is registered.
  for (int i = 0; i < 20; ++i) calls.push_back(rt::spawn(world.sessions->begin(urls, 0, {})));
  Result<std::vector<Result<Result<std::string>>>> answers = rt::block_on(rt::join_all(std::move(calls)));
  ASSERT_TRUE(answers.ok());
  std::vector<std::string> ids;
  for (const auto& answer : *answers) {
    // A refused call is still a task that ran, so the outer result must be ok either way; the
    // inner one holds the identifier or the busy text.
    ASSERT_TRUE(answer.ok());
    if (answer->ok()) {
      ids.push_back(**answer);
    } else {
      EXPECT_EQ(answer->message(), kSessionsBusy);
    }
  }
  // Exactly three must succeed and 17 be refused; fewer would mean that racing calls had turned
  // each other away while places were free.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(world.sessions->size(), 3u);
  for (const std::string& id : ids) EXPECT_NE(world.sessions->find(id), nullptr) << id;
  // The refused stores' folders go once their removal has run.
  EXPECT_TRUE(eventually([&] { return folders_in(world.root.path()).size() == 3; }))
      << folders_in(world.root.path()).size();

  Result<std::string> fourth = world.try_begin(urls);
  ASSERT_FALSE(fourth.ok());
  EXPECT_EQ(fourth.message(), kSessionsBusy);

  // Ending a session frees its place at once: the next call succeeds without waiting for the old
  // folder to go, and it gets a new identifier.
  world.sessions->end(ids[0]);
  Result<std::string> after_end = world.try_begin(urls);
  ASSERT_TRUE(after_end.ok()) << after_end.message();
  EXPECT_NE(*after_end, ids[0]);
  EXPECT_EQ(world.sessions->size(), 3u);
}

TEST(SegSessions, ClearEndsEverySessionAndStopsItsDownloader) {
  SessionWorld world;
  std::vector<std::string> ids;
  for (int s = 0; s < 3; ++s) {
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/clear" + std::to_string(s) + "/" + std::to_string(i) + ".ts";
      // At 10 bytes every 50 ms, 4,000 bytes take 20 s, so the downloads are still running when
      // the sessions are cleared.
      world.origin.on(path, fakes::Answer::ok(fragment_body("c", 4000), "video/mp2t").paced(10, fakes::Millis(50)));
      urls.push_back(world.origin.url(path));
    }
    ids.push_back(world.begin(urls));
  }
  // Requests must be open before the clear, or the wait for none in flight would prove nothing.
  ASSERT_TRUE(world.origin.wait_for_total_hits(3, fakes::Millis(10000)));
  world.sessions->clear();
  EXPECT_EQ(world.sessions->size(), 0u);
  for (const std::string& id : ids) EXPECT_EQ(world.sessions->progress(id), (SegProgress{0, 0, 0, 0, true, 0}));
  EXPECT_TRUE(world.origin.wait_for_in_flight(0, fakes::Millis(10000)));
  const std::size_t hits = world.origin.total_hits();
  // The pause is longer than the kit's tick period of 200 ms and its retry delay of 25 ms, so a
  // downloader that was still running would have had time to send another request.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(world.origin.total_hits(), hits);
  EXPECT_TRUE(eventually([&] { return folders_in(world.root.path()).empty(); }));
}

}  // namespace
}  // namespace kq::segfast::testing
