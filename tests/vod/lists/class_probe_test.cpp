/*
 * Checks how the query key that selects a class is found for a source, and how probing records
 * which classes hold items. Each test scripts a site that honours one key or none, runs the search
 * or the probe, and then compares three things: the answer, the number of requests, and what the
 * class memories kept. Those memories are process-wide and keyed by source; the fixture empties
 * them around each test, so request counts start from a cold cache.
 */
#include "vod/lists/class_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/class_memory.h"
#include "catalogue_site.h"
#include "json/parse.h"
#include "key_site.h"

namespace kq::vod {
namespace {

using namespace testing;

// Class 1 has parent "0" and so is top level; 6 and 7 are its children and become the two probe
// ids.
const std::vector<ClassEntry> kTwoChildren = {{"1", "电影", "0"}, {"6", "动作片", "1"}, {"7", "喜剧片", "1"}};

class ClassKeySearch : public CatalogueTest {
 protected:
  // An empty optional means nothing was remembered, which sets a stored fallback apart from one
  // that was merely returned.
  std::optional<std::string> stored(const store::Source& s) { return cache::CLASS_KEY_CACHE().lookup(cache::source_key(s)); }
  // The values sent under `key`, each once, in the order first sent.
  std::vector<std::string> values_sent(const std::string& name, const std::string& key) {
    std::vector<std::string> out;
    for (const fakes::Request& r : requests_of(name)) {
      auto q = query_of(r);
      if (q.contains(key) && std::find(out.begin(), out.end(), q.at(key)) == out.end()) out.push_back(q.at(key));
    }
    return out;
  }
};

TEST_F(ClassKeySearch, FindsTheKeyThatChangesTheReplyAndRemembersIt) {
  // Each candidate gets a site of its own, so nothing remembered for one shortens the search for
  // the next. For the third candidate (k = 2) the count is 1 + 1 + 2 * 2 + 1 = 7.
  for (std::size_t k = 0; k < kClassKeyCandidates.size(); ++k) {
    const std::string key(kClassKeyCandidates[k]);
    const std::string name = "site-" + key;
    store::Source s = add_source(name, key_site_handler({key, kTwoChildren, {}}));
    EXPECT_EQ(run(pick_class_key(s)), key);
    // Baseline, class list, then two probe ids for each key passed over, and one for the winner.
    EXPECT_EQ(hits(name), 3 + 2 * k) << key;
    EXPECT_EQ(stored(s), key);
    EXPECT_EQ(run(pick_class_key(s)), key);
    EXPECT_EQ(hits(name), 3 + 2 * k) << "a remembered key costs no request";
  }
}

// With no winner the count is baseline, class list and two ids for each of five keys: 2 + 2 * 5 =
// 12. The fallback is remembered like a found key, so the second call sends nothing.
TEST_F(ClassKeySearch, SourceIgnoringEveryKeyGetsTheFallbackStoredAfterTenProbes) {
  store::Source s = add_source("deaf", key_site_handler({"", kTwoChildren, {}}));
  EXPECT_EQ(run(pick_class_key(s)), "type_id");
  EXPECT_EQ(hits("deaf"), 12u);
  EXPECT_EQ(stored(s), "type_id");
  EXPECT_EQ(run(pick_class_key(s)), "type_id");
  EXPECT_EQ(hits("deaf"), 12u);
}

// A failed or empty first reply leaves nothing to compare a probe with, so the search stops after
// one request. Storing the fallback here would make a passing outage permanent for the source,
// hence the second call must ask again.
TEST_F(ClassKeySearch, UnusableBaselineGivesTheFallbackWithoutStoringIt) {
  struct Case {
    const char* name;
    fakes::Answer baseline;
  };
  const std::vector<Case> cases = {{"failing", fakes::Answer::with_status(503)},
                                   {"empty", fakes::Answer::json(list_json({}, 0, kTwoChildren))}};
  for (const Case& c : cases) {
    const fakes::Answer answer = c.baseline;
    store::Source s = add_source(c.name, [answer](const fakes::Request&) { return answer; });
    EXPECT_EQ(run(pick_class_key(s)), "type_id") << c.name;
    EXPECT_EQ(hits(c.name), 1u) << c.name;
    EXPECT_FALSE(stored(s)) << c.name;
    (void)run(pick_class_key(s));
    EXPECT_EQ(hits(c.name), 2u) << c.name << ": searched again";
  }
}

TEST_F(ClassKeySearch, ProbeIdsComeFromChildClassesThenTheFirstClassThenOne) {
  struct Case {
    const char* name;
    std::vector<ClassEntry> classes;
    std::vector<std::string> ids;
  };
  // Without classes the id is "1". Without children it is the first class's id, and if that is
  // empty "1" again, not the second class's "11". With children it is the first two that have an
  // id: the nameless-id child is passed over and "23" comes too late.
  const std::vector<Case> cases = {
      {"none", {}, {"1"}},
      {"flat", {{"10", "电影", ""}, {"11", "剧集", ""}}, {"10"}},
      {"flat-first-empty", {{"", "电影", ""}, {"11", "剧集", ""}}, {"1"}},
      {"children-skip-empty-ids",
       {{"1", "电影", "0"}, {"", "动作片", "1"}, {"21", "喜剧片", "1"}, {"22", "爱情片", "1"}, {"23", "科幻片", "1"}},
       {"21", "22"}},
  };
  for (const Case& c : cases) {
    // An empty key makes the site deaf to all candidates, so the search runs through the whole
    // list and each key's ids can be checked.
    store::Source s = add_source(c.name, key_site_handler({"", c.classes, {}}));
    (void)run(pick_class_key(s));
    for (std::string_view key : kClassKeyCandidates)
      EXPECT_EQ(values_sent(c.name, std::string(key)), c.ids) << c.name << " " << key;
  }
}

// A key can also win by emptying the reply: no items for classes 6 and 7 still counts as a change.
TEST_F(ClassKeySearch, EmptyPageDiffersFromTheBaseline) {
  // "t" answers every class with an empty page; the other keys are ignored.
  store::Source s = add_source("empty-t", key_site_handler({"t", kTwoChildren, {"6", "7"}}));
  EXPECT_EQ(run(pick_class_key(s)), "t");
}

TEST_F(ClassKeySearch, BackgroundProbeRecordsEachClassInChunksOfFour) {
  std::vector<ClassEntry> classes;
  std::vector<std::string> ids;
  // Nine classes do not divide evenly into fours, so a last chunk of one is covered too.
  for (int i = 1; i <= 9; ++i) {
    classes.push_back({std::to_string(i), "类" + std::to_string(i), ""});
    ids.push_back(std::to_string(i));
  }
  store::Source s = add_source("probed", key_site_handler({"tid", classes, {"3", "8"}}));
  run(probe_classes(s, ids));
  const cache::ClassItems records = cache::CLASS_ITEMS_CACHE().records_of(cache::source_key(s));
  // The size is asserted first because at() below throws for an id that was not recorded.
  ASSERT_EQ(records.size(), ids.size());
  // A record is true for a class that returned items and false for the emptied classes 3 and 8.
  for (const std::string& id : ids) EXPECT_EQ(records.at(id), id != "3" && id != "8") << id;
  EXPECT_LE(server.max_in_flight(), kClassProbeChunk);
}

TEST(ClassRules, ChildTestAndIdText) {
  struct Case {
    const char* pid_json;
    bool child;
  };
  // Null, an empty string, zero as text or number, and an object all mean "no parent"; "5" and 5
  // both name one.
  const std::vector<Case> cases = {{"null", false}, {"\"\"", false}, {"\"0\"", false}, {"0", false},
                                   {"\"5\"", true}, {"5", true},     {"{}", false}};
  for (const Case& c : cases) {
    Result<json::Value> pid = json::parse(c.pid_json);
    ASSERT_TRUE(pid);
    EXPECT_EQ(is_child_class(VodClass{json::Value("1"), "x", *pid}), c.child) << c.pid_json;
  }
  EXPECT_EQ(class_id_text(VodClass{json::Value(12), "x", {}}), "12");
  // An id that is neither text nor number turns into an empty string, the value record_class_items
  // ignores in the next test.
  EXPECT_EQ(class_id_text(VodClass{json::Value(json::Object{}), "x", {}}), "");
}

TEST_F(ClassKeySearch, RecordingAnEmptyClassIdChangesNothing) {
  store::Source s = add_source("rec", key_site_handler({"", {}, {}}));
  record_class_items(s, "", true);
  EXPECT_TRUE(cache::CLASS_ITEMS_CACHE().records_of(cache::source_key(s)).empty());
  record_class_items(s, "4", false);
  EXPECT_EQ(cache::CLASS_ITEMS_CACHE().records_of(cache::source_key(s)).at("4"), false);
}

}  // namespace
}  // namespace kq::vod
