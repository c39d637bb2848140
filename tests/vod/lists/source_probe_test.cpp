/*
 * Tests the two probe commands against loopback sources: test_source answers [ok, ms, classes,
 * text] for one named source, and bench answers a list of [name, ms] rows. The tests register
 * their sources first, then take state() and run the command on it. Elapsed times differ from run
 * to run, so only their sign is checked, with -1 standing for a failed bench row or a source that
 * test_source does not find. Hit counts and recorded queries on the fake server show what was
 * really asked.
 */
#include "vod/lists/source_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/health.h"
#include "catalogue_site.h"
#include "json/write.h"
#include "vod/fetch/catalogue_reply.h"
#include "vod/fetch/catalogue_url.h"

namespace kq::vod {
namespace {

using fakes::Answer;
using namespace testing;

// Ids run from "1" to n and the last field stays empty, so classes_of(2) gives "1" and "2" without
// a parent.
std::vector<ClassEntry> classes_of(int n) {
  std::vector<ClassEntry> out;
  for (int i = 1; i <= n; ++i) out.push_back({std::to_string(i), "类" + std::to_string(i), ""});
  return out;
}

// `videos` goes in unescaped, which lets a case pass a broken fragment; pagecount and recordcount
// stay 1 whatever is passed.
std::string xml_with_classes(int classes, const std::string& videos) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?><rss version="5.1"><list page="1" pagecount="1" recordcount="1">)" +
                    videos + "</list><class>";
  for (int i = 1; i <= classes; ++i) out += "<ty id=\"" + std::to_string(i) + "\">类" + std::to_string(i) + "</ty>";
  return out + "</class></rss>";
}

// [ok, ms, classes, text] with the milliseconds checked apart.
struct Shape {
  bool ok;
  std::int64_t classes;
  std::string text;
};

// An ASSERT that fails here leaves only this helper, and the calling test goes on with its next
// case; `name` tells which case failed. The size check has to come before the four elements are
// indexed.
void expect_shape(const Result<json::Value>& answer, const Shape& want, const char* name) {
  ASSERT_TRUE(answer) << name;
  const json::Array& a = answer->as_array();
  ASSERT_EQ(a.size(), 4u) << name;
  EXPECT_EQ(a[0].as_bool(), want.ok) << name;
  ASSERT_TRUE(a[1].is_number());
  EXPECT_GE(a[1].as_number().i, 0) << name;
  EXPECT_EQ(a[2].as_number().i, want.classes) << name;
  EXPECT_EQ(a[3].as_string(), want.text) << name;
}

class SourceProbe : public CatalogueTest {};

TEST_F(SourceProbe, TestSourceExplainsTheOutcomeInOneLine) {
  struct Case {
    const char* name;
    Answer answer;
    Shape want;
  };
  // Classes or items alone are enough for ok, and only a readable reply with neither gives the
  // "未返回" text. The text counts what the page holds, so 20 cards with a total of 300 show as 20. A
  // broken video costs only the videos: the three classes of that reply still count.
  const std::vector<Case> cases = {
      {"json", Answer::json(list_json(make_cards("v", "片", 20), 300, classes_of(15))), {true, 15, "JSON · 15 类 · 20 部"}},
      {"classes-only", Answer::json(list_json({}, 0, classes_of(4))), {true, 4, "JSON · 4 类 · 0 部"}},
      {"xml-unreadable-videos", Answer::ok(xml_with_classes(3, "<video><id>")), {true, 3, "XML · 3 类 · 0 部"}},
      {"xml", Answer::ok(xml_with_classes(2, "<video><id>9</id><name>片</name></video>")), {true, 2, "XML · 2 类 · 1 部"}},
      {"nothing", Answer::json(list_json({}, 0)), {false, 0, "JSON 未返回分类或影片"}},
      {"status", Answer::with_status(503), {false, 0, "HTTP 503"}},
      {"web-page", Answer::ok("<!DOCTYPE html><html><body>hi</body></html>", "text/html"),
       {false, 0, std::string(kWebPageReply)}},
  };
  // Each case gets a source named after it, and all of them are registered before state() is
  // taken. The handler captures its own copy of the answer, as it runs later, when the command
  // sends its request.
  for (const Case& c : cases) {
    const Answer a = c.answer;
    add_source(c.name, [a](const fakes::Request&) { return a; });
  }
  store::StateStore& store = state();
  for (const Case& c : cases) {
    expect_shape(run(test_source(store, c.name)), c.want, c.name);
    // The query is the same for every case, whether the reply turns out to be JSON, XML or a web
    // page.
    EXPECT_EQ(requests_of(c.name).back().query, "ac=list&pg=1") << c.name;
  }
  // The 503 case is the one looked at, because a failed request is what would otherwise count
  // against a source.
  EXPECT_FALSE(cache::SOURCE_HEALTH().entry("status")) << "probes record no health";
}

TEST_F(SourceProbe, MissingDisabledAndNonHttpSources) {
  add_source("off", [](const fakes::Request&) { return Answer::json(list_json(make_cards("v", "片", 2), 2)); }, false);
  // This source is pushed by hand because it needs an address with another scheme and has no
  // handler to serve it.
  store::Source ftp;
  ftp.name = "ftp";
  ftp.api = "ftp://127.0.0.1/api.php";
  ftp.enabled = true;
  sources.push_back(ftp);
  store::StateStore& store = state();
  // A disabled source gets the same answer as an unknown name, with -1 because no request was
  // timed. The ftp source below is found, so its time has to be zero or more even though it is
  // refused.
  EXPECT_EQ(text_of(run(test_source(store, "off"))), R"([false,-1,0,"源不存在"])");
  EXPECT_EQ(text_of(run(test_source(store, "nobody"))), R"([false,-1,0,"源不存在"])");
  expect_shape(run(test_source(store, "ftp")), {false, 0, std::string(kOnlyHttpAndHttps)}, "ftp");
  EXPECT_EQ(hits("off"), 0u);
}

TEST_F(SourceProbe, BenchTimesEveryEnabledSourceInListOrder) {
  const std::string good = list_json(make_cards("v", "片", 3), 3, classes_of(2));
  add_source("first", [good](const fakes::Request&) { return Answer::json(good); });
  add_source("second", [](const fakes::Request&) { return Answer::with_status(500); });
  add_source("skipped", [good](const fakes::Request&) { return Answer::json(good); }, false);
  add_source("third", [good](const fakes::Request&) { return Answer::json(good); });
  store::StateStore& store = state();
  // Tripped sources are probed like any other.
  for (int i = 0; i < 3; ++i) cache::record_source_failure("third", "HTTP 503");
  // Three failures are enough to trip the source. This must hold before bench runs, or the same
  // check at the end would prove nothing about the probe.
  ASSERT_FALSE(cache::trip_gate("third"));

  const Result<json::Value> answer = run(bench(store));
  ASSERT_TRUE(answer);
  const json::Array& rows = answer->as_array();
  // Four sources give three rows: the disabled one has none, while the one that answers 500 keeps
  // its row and shows -1.
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::string> names = {"first", "second", "third"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].as_array().size(), 2u);
    EXPECT_EQ(rows[i].as_array()[0].as_string(), names[i]);
  }
  EXPECT_GE(rows[0].as_array()[1].as_number().i, 0);
  EXPECT_EQ(rows[1].as_array()[1].as_number().i, -1);
  EXPECT_GE(rows[2].as_array()[1].as_number().i, 0);
  EXPECT_FALSE(cache::trip_gate("third")) << "a successful probe leaves the trip";
  EXPECT_EQ(hits("skipped"), 0u);
}

// Each reply is held back for 400 ms so that the requests overlap at the server. Probing one after
// another would leave max_in_flight at 1 instead of 5.
TEST_F(SourceProbe, BenchProbesEverySourceAtOnce) {
  const std::string good = list_json(make_cards("v", "片", 3), 3, classes_of(2));
  for (int i = 0; i < 5; ++i)
    add_source("p" + std::to_string(i), [good](const fakes::Request&) { return Answer::json(good).delay(fakes::Millis(400)); });
  store::StateStore& store = state();
  const Result<json::Value> answer = run(bench(store));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->as_array().size(), 5u);
  EXPECT_EQ(server.max_in_flight(), 5u);
}

TEST_F(SourceProbe, BenchWithoutEnabledSourcesIsEmpty) {
  store::StateStore& store = state();
  EXPECT_EQ(text_of(run(bench(store))), "[]");
}

}  // namespace
}  // namespace kq::vod
