/*
 * Runs paging and class listing against scripted sites and checks the answers together with what
 * they leave behind: the learned class key, the record of which classes have items, and the health
 * counts of a source. A site is added with its class key, its classes and the ids that are to be
 * empty. The calls then go through the shared state store, and the queries and hits seen by the
 * server show what was really asked. Part of the class probing goes on after the answer, so tests
 * that depend on it wait for the records.
 */
#include "vod/lists/browse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cache/class_memory.h"
#include "cache/health.h"
#include "catalogue_site.h"
#include "json/write.h"
#include "key_site.h"
#include "vod/lists/class_probe.h"

namespace kq::vod {
namespace {

using namespace testing;

// The ids run from "1" to count and the parent id is empty, which makes these flat classes and not
// a tree.
std::vector<ClassEntry> flat_classes(int count) {
  std::vector<ClassEntry> out;
  for (int i = 1; i <= count; ++i) out.push_back({std::to_string(i), "类" + std::to_string(i), ""});
  return out;
}

std::vector<std::string> ids_of(const std::vector<VodClass>& classes) {
  std::vector<std::string> out;
  for (const VodClass& c : classes) out.push_back(class_id_text(c));
  return out;
}

std::vector<std::string> ids_of(const std::vector<ClassEntry>& classes) {
  std::vector<std::string> out;
  for (const ClassEntry& c : classes) out.push_back(c.id);
  return out;
}

class BrowseClasses : public CatalogueTest {
 protected:
  // Returns a copy, so a later background probe does not change what a test is looking at.
  cache::ClassItems records(const store::Source& s) { return cache::CLASS_ITEMS_CACHE().records_of(cache::source_key(s)); }
  // Waits (bounded) until the source has records for every id.
  bool wait_for_records(const store::Source& s, const std::vector<std::string>& ids) {
    // Polls every 5 ms, because the background probe gives the test nothing to wait on. The 20 s
    // are a bound for a hanging probe, not an expected duration.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const cache::ClassItems now = records(s);
      if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return now.contains(id); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// The site understands its classes under the key "t", which has to be found out before page 2 of
// class 3 can be asked for as t=3&pg=2.
TEST_F(BrowseClasses, BrowsePagesWithTheLearnedClassKey) {
  store::Source s = add_source("keyed", key_site_handler({"t", flat_classes(3), {}}));
  store::StateStore& store = state();
  const BrowseReply page2 = run(browse_page(store, "keyed", "3", 2));
  EXPECT_EQ(page2.error, "");
  EXPECT_EQ(page2.page, 2u);
  ASSERT_EQ(page2.items.size(), 3u);
  EXPECT_EQ(page2.items[0].id, class_card_id("3", "2"));
  EXPECT_EQ(page2.items[0].source, "keyed");
  EXPECT_EQ(page2.total, 41u);
  EXPECT_EQ(requests_of("keyed").back().query, "ac=videolist&t=3&pg=2");

  // Page 0 asks for page 1 and says so; the key search is not repeated.
  const std::size_t before = hits("keyed");
  const BrowseReply page0 = run(browse_page(store, "keyed", "2", 0));
  EXPECT_EQ(page0.page, 1u);
  EXPECT_EQ(page0.items.front().id, class_card_id("2", "1"));
  EXPECT_EQ(hits("keyed"), before + 1);
  EXPECT_EQ(requests_of("keyed").back().query, "ac=videolist&t=2&pg=1");
  // Two pages were browsed and two successes are counted, so the requests made in search of the
  // key do not add to the health count.
  EXPECT_EQ(cache::SOURCE_HEALTH().entry("keyed")->ok, 2u);
}

// Classes 2 and 3 are empty on this site. Page 1 of class 2 records false and page 4 of class 1
// records true. Page 3 of class 3 records nothing, since a page past the end is empty for a class
// with items too.
TEST_F(BrowseClasses, BrowseRecordsWhetherTheFirstPageHasItems) {
  store::Source s = add_source("rec", key_site_handler({"type_id", flat_classes(3), {"2", "3"}}));
  store::StateStore& store = state();
  const BrowseReply empty1 = run(browse_page(store, "rec", "2", 1));
  EXPECT_TRUE(empty1.items.empty());
  EXPECT_EQ(empty1.error, "");
  (void)run(browse_page(store, "rec", "3", 3));  // an empty later page says nothing
  (void)run(browse_page(store, "rec", "1", 4));  // a later page with items does
  const cache::ClassItems r = records(s);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at("2"), false);
  EXPECT_EQ(r.at("1"), true);
  EXPECT_FALSE(r.contains("3"));
}

TEST_F(BrowseClasses, BrowseNeverRejectsAndExplainsFailures) {
  struct Case {
    const char* name;
    fakes::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"throttled", fakes::Answer::with_status(429), std::string(kThrottledText)},
      {"down", fakes::Answer::with_status(500), "HTTP 500"},
      {"unreadable", fakes::Answer::json(R"({"list":[7]})"), "解析错误: 没有可解析的记录"},
  };
  for (const Case& c : cases) {
    const fakes::Answer answer = c.answer;
    add_source(c.name, [answer](const fakes::Request&) { return answer; });
  }
  store::StateStore& store = state();
  for (const Case& c : cases) {
    // The same failure is fetched twice, as JSON and as a struct, which is why the fail count
    // below is 2. The throttled source is counted in the same way.
    const Result<json::Value> answer = run(browse(store, c.name, "1", 5));
    ASSERT_TRUE(answer) << c.name;
    const BrowseReply reply = run(browse_page(store, c.name, "1", 5));
    EXPECT_TRUE(reply.error.starts_with(c.error)) << c.name << ": " << reply.error;
    EXPECT_EQ(reply.page, 5u);
    EXPECT_TRUE(reply.items.empty());
    EXPECT_EQ(cache::SOURCE_HEALTH().entry(c.name)->fail, 2u) << c.name;
  }
  // With no such source the reply is still a full object with the error inside, and the requested
  // page 0 is again reported as 1.
  const std::string missing = text_of(run(browse(store, "无此源", "1", 0)));
  EXPECT_EQ(missing, R"({"items":[],"total":0,"pagecount":0,"page":1,"error":"源 无此源 不存在"})");
}

// Only an answer with status 429 is throttling; a reply that fails to parse at column 429 is a failure
// like any other, shown as it is and counted towards the trip.
TEST_F(BrowseClasses, ParseErrorAtColumn429IsAnOrdinaryFailure) {
  // The opening {"list":" takes columns 1 to 9, the x characters 10 to 427 and the closing quote
  // 428, which puts the "!" at 429. Changing the text before it means changing the 418 as well.
  const std::string body = R"({"list":")" + std::string(418, 'x') + R"("!})";  // the '!' is column 429
  add_source("col", [body](const fakes::Request&) { return fakes::Answer::json(body); });
  store::StateStore& store = state();
  // The reply is the same each time, so consecutive must grow by one per round and reach the trip
  // limit in the last. Treating the 429 in the text as throttling would break the count.
  for (std::uint32_t i = 1; i <= cache::kTripAfterFailures; ++i) {
    const BrowseReply reply = run(browse_page(store, "col", "1", 1));
    EXPECT_TRUE(reply.error.starts_with("解析错误: ")) << reply.error;
    EXPECT_NE(reply.error.find("column 429"), std::string::npos) << reply.error;
    EXPECT_EQ(cache::SOURCE_HEALTH().entry("col")->consecutive, i);
  }
  EXPECT_TRUE(cache::SOURCE_HEALTH().entry("col")->tripped_at.has_value());
}

// Classes 1 to 12 are probed first, so 2 and 5 are already left out of the first answer. Class 13
// is empty too but is still listed, because an unknown class is shown until its probe says
// otherwise.
TEST_F(BrowseClasses, ClassesLeaveOutClassesFoundEmptyAfterTheBackgroundProbe) {
  // 14 flat classes: 12 are probed before the answer, the other 2 in the background.
  const std::vector<ClassEntry> classes = flat_classes(14);
  const std::set<std::string> empty = {"2", "5", "13"};
  store::Source s = add_source("flat", key_site_handler({"tid", classes, empty}));
  store::StateStore& store = state();

  std::vector<std::string> want_first;  // 13 is not known yet
  for (const ClassEntry& c : classes)
    if (c.id != "2" && c.id != "5") want_first.push_back(c.id);
  Result<std::vector<VodClass>> first = run(class_list(store, "flat"));
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), want_first);

  // Without this wait the second list could be asked while 13 is still unknown, and the comparison
  // would depend on timing.
  ASSERT_TRUE(wait_for_records(s, ids_of(classes)));
  for (const ClassEntry& c : classes) EXPECT_EQ(records(s).at(c.id), !empty.contains(c.id)) << c.id;

  std::vector<std::string> want_second;
  for (const ClassEntry& c : classes)
    if (!empty.contains(c.id)) want_second.push_back(c.id);
  const std::size_t before = hits("flat");
  Result<std::vector<VodClass>> second = run(class_list(store, "flat"));
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(*second), want_second);
  EXPECT_EQ(hits("flat"), before + 1) << "every class is recorded: only the class list is asked";
  // Holds over both rounds: the probes before the answer and those in the background keep the
  // requests in flight within one chunk.
  EXPECT_LE(server.max_in_flight(), kClassProbeChunk);
}

// A parent id that is empty or "0" marks a top class, and those are left out as soon as there are
// children. Class 7 is answered although its parent 5 is not in the list. The single hit is the
// class list itself.
TEST_F(BrowseClasses, ClassTreeAnswersChildClassesWithoutProbes) {
  const std::vector<ClassEntry> tree = {{"1", "电影", "0"}, {"6", "动作片", "1"}, {"2", "剧集", ""}, {"7", "喜剧片", "5"}};
  add_source("tree", key_site_handler({"t", tree, {}}));
  store::StateStore& store = state();
  EXPECT_EQ(text_of(run(classes(store, "tree"))),
            R"([{"type_id":"6","type_name":"动作片","type_pid":"1"},{"type_id":"7","type_name":"喜剧片","type_pid":"5"}])");
  EXPECT_EQ(hits("tree"), 1u);
}

// Leaving out every empty class would leave nothing to choose from, so the full list is answered
// instead. The three records are still kept.
TEST_F(BrowseClasses, AllClassesRecordedEmptyAreAllAnswered) {
  const std::vector<ClassEntry> classes = flat_classes(3);
  store::Source s = add_source("bare", key_site_handler({"t", classes, {"1", "2", "3"}}));
  store::StateStore& store = state();
  Result<std::vector<VodClass>> list = run(class_list(store, "bare"));
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(*list), ids_of(classes));
  EXPECT_EQ(records(s).size(), 3u);
}

// A site that fails gives an empty list, so the caller sees no error. A source that is switched
// off is treated as missing: it gives a failure text and is not contacted at all.
TEST_F(BrowseClasses, MissingSourceAndFailedClassList) {
  add_source("down", [](const fakes::Request&) { return fakes::Answer::with_status(502); });
  add_source("off", key_site_handler({"t", flat_classes(2), {}}), false);
  store::StateStore& store = state();
  EXPECT_EQ(text_of(run(classes(store, "down"))), "[]");
  EXPECT_EQ(hits("down"), 1u);
  EXPECT_EQ(text_of(run(classes(store, "off"))), "message: 视频源不存在");
  EXPECT_EQ(hits("off"), 0u);
}

}  // namespace
}  // namespace kq::vod
