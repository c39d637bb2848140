/*
 * Checks how one title's details and play lines are fetched: which of the two request kinds goes
 * first, what is retried, when the second kind is tried, and what is cached. The first two tests
 * call the pure rules directly; the others run detail and play_lines against sites that answer
 * from a script per request kind. Request counts are the main evidence, since a retry, a fallback
 * and a cache hit can all end in the same answer. Both commands share one cache, so a call to one
 * may spare the other its requests.
 */
#include "vod/lists/detail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "catalogue_site.h"
#include "json/write.h"

namespace kq::vod {
namespace {

using fakes::Answer;
using namespace testing;

constexpr DetailTimes kQuick{std::chrono::milliseconds(1)};

// "$$$" separates the lines, '#' the episodes of a line and '$' an episode's name from its
// address, in step across both strings: 线路A gets two episodes and 线路B one.
const std::string kLines = "线路A$$$线路B";
const std::string kUrls = "第1集$https://a.example/1.m3u8#第2集$https://a.example/2.m3u8$$$正片$https://b.example/v.m3u8";

TEST(TransientFailure, EveryPartMustBeTransient) {
  struct Case {
    std::string text;
    bool transient;
  };
  // A text is split at "；" and one lasting part is enough to rule out a retry: "网络错误：x；HTTP 504"
  // passes, the same with 404 does not. Parts are matched whole, so "HTTP 5020" and a known text
  // with an extra "x" fail, and an empty text is not transient. The literal with the ideographic
  // space is split in two because a hex escape would otherwise swallow the digits 503.
  const std::vector<Case> cases = {
      {"读取响应失败", true},
      {"接口返回了空内容", true},
      {"网络错误：Connection refused", true},
      {"连接超时，请检查网络或稍后重试", true},
      {"HTTP 502", true},
      {"HTTP 408", true},
      {"HTTP \xE3\x80\x80" "503 Service", true},  // ideographic space before the status
      {"HTTP 404", false},
      {"HTTP 5020", false},
      {"HTTP", false},
      {"网络错误：x；HTTP 504", true},
      {"网络错误：x；HTTP 404", false},
      {"读取响应失败x", false},
      {"", false},
      {"接口响应过大", false},
      {"暂不支持搜索", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_transient_failure(c.text), c.transient) << c.text;
}

TEST(DetailKinds, OrderFollowsTheSourceFormat) {
  struct Case {
    store::SourceFormat format;
    std::string api;
    std::string first;
  };
  // A fixed format outranks the address: the json source starts with "detail" although its address
  // ends in /at/xml. The address decides for auto_ alone.
  const std::vector<Case> cases = {
      {store::SourceFormat::json, "http://h/api.php/provide/vod/at/xml", "detail"},
      {store::SourceFormat::xml, "http://h/api.php/provide/vod", "videolist"},
      {store::SourceFormat::auto_, "http://h/api.php/provide/vod/at/xml", "videolist"},
      {store::SourceFormat::auto_, "http://h/feed.xml", "videolist"},
      {store::SourceFormat::auto_, "http://h/api.php/provide/vod", "detail"},
  };
  for (const Case& c : cases) {
    store::Source s;
    s.api = c.api;
    s.format = c.format;
    const auto kinds = detail_request_kinds(s);
    EXPECT_EQ(kinds[0], c.first) << c.api;
    // The second kind must differ from the first, or the fallback would repeat the same request.
    EXPECT_NE(kinds[1], kinds[0]);
  }
}

// Answers per request kind, in turn; the last answer of a kind repeats.
struct Script {
  std::vector<Answer> detail;
  std::vector<Answer> videolist;
};

// The counters live behind shared pointers because the handler is a copyable function object whose
// copies must advance the same script. The mutex covers requests served at the same time.
fakes::Handler scripted(Script script) {
  auto served = std::make_shared<std::map<std::string, std::size_t>>();
  auto mutex = std::make_shared<std::mutex>();
  return [script, served, mutex](const fakes::Request& req) {
    const std::string ac = query_of(req)["ac"];
    const std::vector<Answer>& list = ac == "detail" ? script.detail : script.videolist;
    std::lock_guard lock(*mutex);
    std::size_t& n = (*served)[ac];
    // Past the end the last answer repeats. For an empty list size() - 1 wraps to the largest
    // value, min picks n, and at() throws; tests leave a list empty for a kind they do not expect
    // to be asked.
    const Answer& a = list.at(std::min(n, list.size() - 1));
    ++n;
    return a;
  };
}

// A different title with lines comes first, so code that took the first entry instead of matching
// the id would be caught.
Answer title(const std::string& id, const std::string& name, bool with_lines) {
  return Answer::json(detail_json({{"other", "别的", kLines, kUrls},
                                   {id, name, with_lines ? kLines : "", with_lines ? kUrls : ""}}));
}

class Detail : public CatalogueTest {};

TEST_F(Detail, TransientFailureIsRetriedOnceAndTheRetryCounts) {
  // Both answers belong to "detail": the 502 uses up the first attempt and the retry succeeds, so
  // the other kind is never needed and two requests are the total.
  add_source("flaky", scripted({{Answer::with_status(502), title("42", "片名", true)}, {}}));
  store::StateStore& store = state();
  const Result<json::Value> lines = run(play_lines(store, "flaky", "42", kQuick));
  ASSERT_TRUE(lines) << lines.message();
  const auto& arr = lines->as_array();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].find("name")->as_string(), "线路A");
  EXPECT_EQ(arr[0].find("episodes")->as_array().size(), 2u);
  EXPECT_EQ(hits("flaky"), 2u);
  // Cached with its lines: detail answers without a request.
  const Result<json::Value> vod = run(detail(store, "flaky", "42", kQuick));
  ASSERT_TRUE(vod);
  EXPECT_EQ(vod->find("vod_name")->as_string(), "片名");
  EXPECT_EQ(hits("flaky"), 2u);
}

TEST_F(Detail, FailureTextsAreJoinedOnceInTheOrderTheyOccurred) {
  struct Case {
    const char* name;
    Script script;
    std::string message;
    std::size_t requests;
    bool whole = true;  // false: the message starts with the text (the rest carries a position or an OS text)
  };
  const std::string empty_list = R"({"code":0,"msg":"  维护中 ","list":[]})";
  // The request counts show what is retried. A 502 is asked twice and a 404 once, giving 3; 503
  // from both kinds gives 4 while its text appears once. A site's own message or an unreadable
  // body is final, giving 1 + 1 = 2. The codes "200" and true count as success, so an empty list
  // there means the title was not returned.
  const std::vector<Case> cases = {
      {"both-attempts-fail", {{Answer::with_status(502)}, {Answer::with_status(404)}}, "HTTP 502；HTTP 404", 3},
      {"same-text-once", {{Answer::with_status(503)}, {Answer::with_status(503)}}, "HTTP 503", 4},
      {"site-message", {{Answer::json(empty_list)}, {Answer::json(R"({"code":0,"list":[]})")}},
       "接口提示：维护中；接口返回错误码：0", 2},
      {"success-codes", {{Answer::json(R"({"code":"200","list":[]})")}, {Answer::json(R"({"code":true,"list":[]})")}},
       std::string(kTitleNotReturned), 2},
      {"unreadable", {{Answer::json("{\"list\":")}, {Answer::with_status(404)}}, "JSON 详情解析失败：", 2, false},
      {"network-error-retried", {{Answer::ok("").reset_early()}, {Answer::with_status(404)}}, "网络错误", 3, false},
  };
  // All sources are added before state(), which copies them into the store.
  for (const Case& c : cases) add_source(c.name, scripted(c.script));
  store::StateStore& store = state();
  for (const Case& c : cases) {
    const Result<json::Value> answer = run(detail(store, c.name, "42", kQuick));
    ASSERT_FALSE(answer) << c.name;
    if (c.whole) {
      EXPECT_EQ(answer.message(), c.message) << c.name;
    } else {
      EXPECT_TRUE(answer.message().starts_with(c.message)) << c.name << ": " << answer.message();
      // The varying middle of the message is skipped, but the second kind's failure must still
      // follow the first.
      EXPECT_NE(answer.message().find("；HTTP 404"), std::string::npos) << c.name << ": " << answer.message();
    }
    EXPECT_EQ(hits(c.name), c.requests) << c.name;
  }
}

TEST_F(Detail, TitleWithoutLinesFallsBackToTheOtherKind) {
  // Three outcomes of a first reply without lines: the second kind has them, has none either, or
  // fails.
  add_source("second", scripted({{title("7", "无线路", false)}, {title("7", "有线路", true)}}));
  add_source("neither", scripted({{title("7", "无线路", false)}, {title("7", "也无线路", false)}}));
  add_source("one-fails", scripted({{title("7", "无线路", false)}, {Answer::with_status(404)}}));
  store::StateStore& store = state();

  Result<json::Value> found = run(detail(store, "second", "7", kQuick));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->find("vod_name")->as_string(), "有线路");
  (void)run(play_lines(store, "second", "7", kQuick));
  EXPECT_EQ(hits("second"), 2u) << "the title with lines was cached";

  found = run(detail(store, "neither", "7", kQuick));
  ASSERT_TRUE(found);
  // When neither has lines the later reply is the one returned.
  EXPECT_EQ(found->find("vod_name")->as_string(), "也无线路");
  EXPECT_EQ(text_of(run(play_lines(store, "neither", "7", kQuick))), "[]");
  // Two requests for detail and two more for play_lines make 4.
  EXPECT_EQ(hits("neither"), 4u) << "a title without lines is not cached";

  found = run(detail(store, "one-fails", "7", kQuick));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->find("vod_name")->as_string(), "无线路");
  // detail can still show the title it has, but play_lines has nothing to offer and reports why
  // the second kind failed.
  EXPECT_EQ(text_of(run(play_lines(store, "one-fails", "7", kQuick))), "message: HTTP 404");
}

TEST_F(Detail, IdMatchesStringsAndNumbersExactly) {
  // The first entry's id is " 42" with a blank, which must not be trimmed into a match; the second
  // is the number 42, which matches the text "42".
  const std::string reply = R"({"code":1,"list":[{"vod_id":" 42","vod_name":"空格","vod_play_from":"a","vod_play_url":"1$https://h/1.m3u8"},)"
                            R"({"vod_id":42,"vod_name":"数字","vod_play_from":"a","vod_play_url":"1$https://h/2.m3u8"}]})";
  add_source("ids", scripted({{Answer::json(reply)}, {Answer::json(reply)}}));
  store::StateStore& store = state();
  Result<json::Value> found = run(detail(store, "ids", "42", kQuick));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->find("vod_name")->as_string(), "数字");
  // No quotes in the output: the id keeps the JSON type the site sent.
  EXPECT_EQ(json::write_compact(*found->find("vod_id")), "42");
  // "4" is a prefix of 42 and must not match it.
  EXPECT_EQ(text_of(run(detail(store, "ids", "4", kQuick))), "message: " + std::string(kTitleNotReturned));
}

// A disabled source is treated like an unknown one: an empty result instead of a failure, and no
// request.
TEST_F(Detail, MissingSourceAnswersNullAndEmptyList) {
  add_source("off", scripted({{title("1", "x", true)}, {}}), false);
  store::StateStore& store = state();
  EXPECT_EQ(text_of(run(detail(store, "off", "1", kQuick))), "null");
  EXPECT_EQ(text_of(run(play_lines(store, "nobody", "1", kQuick))), "[]");
  EXPECT_EQ(hits("off"), 0u);
}

}  // namespace
}  // namespace kq::vod
