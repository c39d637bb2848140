// The entries of the finished subsystems answer through the table: each test shows one subsystem's
// commands are live (not the not-available text) and answer in their command's form.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adfilter/block_words.h"
#include "cache/clear.h"
#include "cache/health.h"
#include "fakes/server.h"
#include "parseapi/parseapi.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "json/record.h"
#include "main/command_table.h"
#include "main/startup.h"
#include "net/report.h"
#include "shell/shell.h"
#include "store/commands.h"
#include "store/state_json.h"
#include "store/store.h"
#include "call_helpers.h"

namespace kq::main::testing {
namespace {

using Kind = shell::Reply::Kind;

json::Value parsed(const shell::Reply& r) {
  EXPECT_EQ(r.kind, Kind::json) << r.body;
  Result<json::Value> v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v ? *v : json::Value();
}

using NetWiringTest = CommandFixture;

TEST_F(NetWiringTest, RoutingAnswersTheReportRowsAsLabelValuePairs) {
  const json::Value answer = parsed(reply("net_routing"));
  ASSERT_TRUE(answer.is_array()) << json::write_compact(answer);
  const std::vector<net::RoutingRow> rows = net::net_routing();
  ASSERT_EQ(answer.as_array().size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::Value& pair = answer.as_array()[i];
    ASSERT_TRUE(pair.is_array() && pair.as_array().size() == 2) << json::write_compact(pair);
    EXPECT_EQ(pair.as_array()[0].as_string(), rows[i].label);
    EXPECT_EQ(pair.as_array()[1].as_string(), rows[i].value);
  }
  EXPECT_EQ(rows.back().value, net::kRoutingPolicy);
}

TEST_F(NetWiringTest, ProbeAnswersOneLineWithTheStatusOfALoopbackServer) {
  fakes::Server server;
  for (int status : {204, 503}) {
    const std::string path = "/probe" + std::to_string(status);
    server.on(path, fakes::Answer::with_status(status));
    const json::Value answer = parsed(reply("net_probe", R"({"url":")" + server.url(path) + R"("})"));
    ASSERT_TRUE(answer.is_string()) << json::write_compact(answer);
    EXPECT_NE(answer.as_string().find(" · HTTP " + std::to_string(status) + " · "), std::string::npos)
        << answer.as_string();
    EXPECT_EQ(answer.as_string().find('\n'), std::string::npos);
    EXPECT_EQ(server.hits(path), 1u);
  }
  EXPECT_EQ(reply("net_probe", R"({"url":5})").body, shell::invalid_args_message("net_probe", "url"));
}

// Parse APIs on a loopback server: the play address goes to the enabled API's template, and the
// answer is the Parsed object or null.
using ParseWiringTest = CommandFixture;

TEST_F(ParseWiringTest, ResolvePlayUrlAnswersParsedOrNull) {
  fakes::Server server;
  const std::string playlist = "#EXTM3U\n#EXTINF:4,\nseg0.ts\n";
  server.on("/media/list.m3u8", fakes::Answer::ok(playlist, "application/vnd.apple.mpegurl"));
  server.on_prefix("/direct", fakes::Answer::json(R"({"code":200,"url":")" + server.url("/media/film.mp4") + R"("})"));
  server.on_prefix("/hls", fakes::Answer::json(R"({"code":"200","url":")" + server.url("/media/list.m3u8") + R"("})"));
  struct Case {
    const char* label;
    std::string parses;         // the parse APIs stored before the call
    std::string expected;       // compact JSON of the answer
    const char* api_path;       // the API that must have been asked, or nullptr for none
  };
  const auto api = [&](const std::string& path, bool enabled) {
    return R"({"name":"p","template":")" + server.url(path) + R"(?u={url}","enabled":)" +
           (enabled ? "true" : "false") + R"(,"weight":1})";
  };
  const std::vector<Case> cases = {
      {"no parse api", "[]", "null", nullptr},
      {"only a disabled api", "[" + api("/direct", false) + "]", "null", nullptr},
      {"direct file", "[" + api("/direct", true) + "]",
       R"({"url":")" + server.url("/media/film.mp4") + R"(","manifest":null})", "/direct"},
      {"hls playlist", "[" + api("/hls", true) + "]",
       json::write_compact(json::Value(json::Object{{"url", json::Value(server.url("/media/list.m3u8"))},
                                                    {"manifest", json::Value(playlist)}})),
       "/hls"},
  };
  for (const Case& c : cases) {
    server.clear_record();
    ASSERT_EQ(reply("set_parses", R"({"parses":)" + c.parses + "}").body, "null") << c.label;
    const shell::Reply r = reply("resolve_play_url", R"({"url":"http://play.test/a/index.m3u8"})");
    EXPECT_EQ(r.kind, Kind::json) << c.label;
    EXPECT_EQ(r.body, c.expected) << c.label;
    if (c.api_path) {
      ASSERT_FALSE(server.requests().empty()) << c.label;
      const fakes::Request first = server.requests().front();
      EXPECT_EQ(first.path, c.api_path) << c.label;
      EXPECT_EQ(first.query, "u=http%3A%2F%2Fplay.test%2Fa%2Findex.m3u8") << c.label;
    } else {
      EXPECT_EQ(server.total_hits(), 0u) << c.label;
    }
  }
}

TEST_F(ParseWiringTest, TestParseAnswersOneVerdictLine) {
  fakes::Server server;
  server.on_prefix("/direct", fakes::Answer::json(R"({"code":200,"url":")" + server.url("/film.mp4") + R"("})"));
  server.on_prefix("/broken", fakes::Answer::with_status(500));
  struct Case {
    const char* path;
    std::string starts, ends;
  };
  const std::vector<Case> cases = {
      {"/direct", "已返回视频直链 · ", "ms · 尚未验证播放"},
      {"/broken", "失败 · ", "ms · HTTP 500"},
  };
  for (const Case& c : cases) {
    const std::string args = R"({"template":")" + server.url(c.path) + R"(?u={url}","url":"http://play.test/v.m3u8"})";
    const json::Value answer = parsed(reply("test_parse", args));
    ASSERT_TRUE(answer.is_string()) << c.path;
    EXPECT_TRUE(answer.as_string().starts_with(c.starts)) << answer.as_string();
    EXPECT_TRUE(answer.as_string().ends_with(c.ends)) << answer.as_string();
  }
  EXPECT_EQ(reply("test_parse", R"({"url":"u"})").body, shell::invalid_args_message("test_parse", "template"));
}

// The health rows and the catalogue memories are process-wide; each case starts from empty memories.
class CatalogueMemoryWiringTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    cache::clear_caches();
  }
};

TEST_F(CatalogueMemoryWiringTest, SourceHealthAnswersTheRecordsUntilClearCaches) {
  EXPECT_EQ(reply("source_health").body, "[]");
  cache::record_source_failure("甲", "HTTP 500");
  cache::record_source_success("乙", 42);
  const json::Value rows = parsed(reply("source_health"));
  ASSERT_TRUE(rows.is_array()) << json::write_compact(rows);
  ASSERT_EQ(rows.as_array().size(), 2u) << json::write_compact(rows);
  EXPECT_EQ(json::write_compact(rows), cache::source_health_json());
  EXPECT_EQ(rows.as_array()[0].find("name")->as_string(), "乙");
  EXPECT_EQ(rows.as_array()[1].find("last_error")->as_string(), "HTTP 500");

  const shell::Reply cleared = reply("clear_caches", R"({"ignored":true})");
  EXPECT_EQ(cleared.kind, Kind::json);
  EXPECT_EQ(cleared.body, "null");
  EXPECT_EQ(reply("source_health").body, "[]");
}

// Start-up installs the loaded settings' words and the store's follow-up hooks, so a later settings
// change through the table renews the words and empties the memories.
TEST_F(CatalogueMemoryWiringTest, StartUpInstallsClassWordsAndTheStoreHooks) {
  struct Case {
    const char* label;
    bool ad_filter;
    std::vector<std::string> words;     // block_classes stored
    std::vector<std::string> expected;  // block_words() afterwards
  };
  const std::vector<Case> cases = {
      {"filter on", true, {"甲类", " 乙 "}, {"甲类", " 乙 "}},
      {"filter off", false, {"甲类"}, {}},
  };
  for (const Case& c : cases) {
    store::Settings settings;
    settings.ad_filter = c.ad_filter;
    settings.block_classes = c.words;
    {
      store::StateStore writer{state_file()};
      store::open_store(writer);
      ASSERT_TRUE(store::set_settings(writer, settings).ok()) << c.label;
    }
    store::StateStore loaded{state_file()};
    prepare_process(loaded);
    EXPECT_EQ(adfilter::block_words(), c.expected) << c.label;

    cache::record_source_failure("甲", "HTTP 500");
    store::Settings changed = settings;
    changed.ad_filter = !c.ad_filter;
    changed.block_classes = {"丙"};
    const CommandEnv env{&loaded};
    AnswerBox box;
    const std::string args = R"({"s":)" + json::write_compact(json::to_value(changed)) + "}";
    ASSERT_TRUE(dispatch_command(shell::CommandRequest{"set_settings", args, box.responder("set_settings")}, env));
    std::optional<Answer> answer = box.wait();
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(answer->reply.body, "null") << c.label;
    EXPECT_EQ(adfilter::block_words(), changed.ad_filter ? std::vector<std::string>{"丙"} : std::vector<std::string>{})
        << c.label;
    EXPECT_EQ(cache::source_health_json(), "[]") << c.label;
  }
}

// One loopback source "站" whose collection API answers every request with the same one-card list.
class CatalogueWiringTest : public CatalogueMemoryWiringTest {
 protected:
  void SetUp() override {
    CatalogueMemoryWiringTest::SetUp();
    server.on_prefix("/site/", fakes::Answer::json(
        R"({"code":1,"page":1,"pagecount":1,"limit":20,"total":1,)"
        R"("list":[{"vod_id":"7","vod_name":"测试片","vod_pic":"","vod_remarks":"","type_name":"剧情片","vod_year":"2024"}],)"
        R"("class":[{"type_id":"1","type_name":"电影"}]})"));
    const std::string sources = R"({"sources":[{"name":"站","api":")" + server.url("/site/api.php/provide/vod") +
                                R"(","format":"json","enabled":true}]})";
    ASSERT_EQ(reply("set_sources", sources).body, "null");
  }
  fakes::Server server;
};

TEST_F(CatalogueWiringTest, CommandsAnswerFromTheSourcesOfTheStore) {
  struct Case {
    std::string command, args;
    Kind kind;
    std::function<void(const std::string& body)> check;
  };
  const auto json_of = [](const std::string& body) {
    Result<json::Value> v = json::parse(body);
    EXPECT_TRUE(v.ok()) << body;
    return v ? *v : json::Value();
  };
  const auto one_card = [&](const std::string& body) {
    const json::Value v = json_of(body);
    ASSERT_TRUE(v.is_array() && v.as_array().size() == 1) << body;
    EXPECT_EQ(v.as_array()[0].find("name")->as_string(), "测试片") << body;
    EXPECT_EQ(v.as_array()[0].find("source")->as_string(), "站") << body;
  };
  const std::vector<Case> cases = {
      {"home", "{}", Kind::json, one_card},
      {"search", R"({"wd":"测试"})", Kind::json, one_card},
      {"browse", R"({"sourceName":"站","typeId":"1","page":1})", Kind::json,
       [&](const std::string& body) {
         const json::Value v = json_of(body);
         ASSERT_TRUE(v.is_object()) << body;
         EXPECT_EQ(v.find("error")->as_string(), "") << body;
         ASSERT_EQ(v.find("items")->as_array().size(), 1u) << body;
         EXPECT_EQ(v.find("items")->as_array()[0].find("id")->as_string(), "7") << body;
       }},
      {"browse", R"({"sourceName":"无此源","typeId":"1","page":1})", Kind::json,
       [&](const std::string& body) { EXPECT_EQ(json_of(body).find("error")->as_string(), "源 无此源 不存在"); }},
      {"classes", R"({"sourceName":"无此源"})", Kind::message,
       [](const std::string& body) { EXPECT_EQ(body, "视频源不存在"); }},
      {"detail", R"({"sourceName":"无此源","id":"7"})", Kind::json,
       [](const std::string& body) { EXPECT_EQ(body, "null"); }},
      {"play_lines", R"({"sourceName":"无此源","id":"7"})", Kind::json,
       [](const std::string& body) { EXPECT_EQ(body, "[]"); }},
      {"search_unsupported", "{}", Kind::json, [](const std::string& body) { EXPECT_EQ(body, "[]"); }},
      {"bench", "{}", Kind::json,
       [&](const std::string& body) {
         const json::Value v = json_of(body);
         ASSERT_TRUE(v.is_array() && v.as_array().size() == 1) << body;
         EXPECT_EQ(v.as_array()[0].as_array()[0].as_string(), "站") << body;
         EXPECT_GE(v.as_array()[0].as_array()[1].as_number().i, 0) << body;
       }},
      {"test_source", R"({"sourceName":"站"})", Kind::json,
       [&](const std::string& body) {
         const json::Value v = json_of(body);
         ASSERT_TRUE(v.is_array() && v.as_array().size() == 4) << body;
         EXPECT_TRUE(v.as_array()[0].as_bool()) << body;
       }},
  };
  for (const Case& c : cases) {
    const shell::Reply r = reply(c.command, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.command << " " << c.args << ": " << r.body;
    c.check(r.body);
  }
  EXPECT_GT(server.total_hits(), 0u);
}

}  // namespace
}  // namespace kq::main::testing
