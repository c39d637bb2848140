// TVBox import and export through the driver, with real configurations.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_folder.h"
#include "driver_session.h"

namespace kq::integration {
namespace {

const std::string kTypeReason = " 不是采集接口（只支持 0=XML / 1=JSON）";

struct ExpectedSource {
  std::string name;
  std::string label;
  std::string api;
  std::string format;
};

struct ImportCase {
  const char* label;
  const char* file;
  unsigned added;
  unsigned skipped;
  unsigned parses_added;
  std::vector<ExpectedSource> sources;
  // Instead of `sources`: every site of the file but these keys, named by its key, format json.
  std::optional<std::vector<std::string>> from_file_without;
};
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.label; }

std::vector<ImportCase> import_cases() {
  return {
      // String-typed numbers ("type":"3") read as integers, so the collection sites of type 0 and 1
      // come in and the 124 others are refused by type.
      {"gao_0821",
       "tvbox/gao_0821.json",
       8,
       124,
       16,
       {{"百度", "百度┃采集", "https://api.apibdzy.com/api.php/provide/vod?ac=list", "json"},
        {"量子", "量子┃采集", "https://cj.lziapi.com/api.php/provide/vod/at/xml/", "xml"},
        {"非凡", "非凡┃采集", "http://cj.ffzyapi.com/api.php/provide/vod/at/xml/", "xml"},
        {"haiwaikan", "海外看┃采集", "https://haiwaikan.com/api.php/provide/vod", "json"},
        {"暴風", "暴風┃采集", "https://bfzyapi.com/api.php/provide/vod", "json"},
        {"索尼", "索尼┃采集", "https://suoniapi.com/api.php/provide/vod", "json"},
        {"快帆", "快帆┃采集", "https://api.kuaifan.tv/api.php/provide/vod", "json"},
        {"MV_vod", "卡拉OK┃MV", "https://mv.wogg.link/mv/vod", "json"}},
       std::nullopt},
      {"catvod",
       "tvbox/catvod_config.json",
       2,
       10,
       0,
       {{"快播", "快播", "https://www.kuaibozy.com/api.php/provide/vod/", "json"},
        {"百度", "百度", "https://api.apibdzy.com/api.php/provide/vod/", "json"}},
       std::nullopt},
      // s20 repeats the address of s5: passed over without a message.
      {"wdxwang_checker", "tvbox/wdxwang_checker_tvbox.json", 30, 1, 0, {}, std::vector<std::string>{"s20"}},
      // Only "urls": nothing to import, and still a successful (saved) import.
      {"gao_0707_multi_repo", "tvbox/gao_0707_multi_repo.json", 0, 0, 0, {}, std::nullopt},
  };
}

// The lines the import writes for the sites refused by their type, from the sites as the file has them.
// (In these files every refused site is refused by its type; any other refusal makes the lists differ.)
std::vector<std::string> type_refusals(const json::Value& config) {
  std::vector<std::string> lines;
  const json::Value& sites = member(config, "sites");
  if (!sites.is_array()) return lines;
  for (const json::Value& site : sites.as_array()) {
    const std::string type = text_of(member(site, "type"));
    if (type == "0" || type == "1") continue;
    std::string who = text_of(member(site, "key"));
    if (who.empty()) who = text_of(member(site, "name"));
    lines.push_back("跳过 " + who + "：type=" + type + kTypeReason);
  }
  return lines;
}

// The sources a file of plain JSON sites adds to an empty state: key as name, name as label.
std::vector<ExpectedSource> sources_from_file(const json::Value& config, const std::vector<std::string>& skip_keys) {
  std::vector<ExpectedSource> out;
  for (const json::Value& site : member(config, "sites").as_array()) {
    const std::string key = text_of(member(site, "key"));
    if (std::find(skip_keys.begin(), skip_keys.end(), key) != skip_keys.end()) continue;
    out.push_back({key, text_of(member(site, "name")), text_of(member(site, "api")), "json"});
  }
  return out;
}

std::vector<std::string> texts_of(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const json::Value& v : list.as_array()) out.push_back(text_of(v));
  }
  return out;
}

void expect_sources(const json::Value& state, const std::vector<ExpectedSource>& want) {
  const json::Value& sources = member(state, "sources");
  ASSERT_TRUE(sources.is_array());
  ASSERT_EQ(sources.as_array().size(), want.size()) << compact(sources);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json::Value& s = sources.as_array()[i];
    SCOPED_TRACE(compact(s));
    EXPECT_EQ(text_of(member(s, "name")), want[i].name);
    EXPECT_EQ(text_of(member(s, "label")), want[i].label);
    EXPECT_EQ(text_of(member(s, "api")), want[i].api);
    EXPECT_EQ(text_of(member(s, "format")), want[i].format);
    EXPECT_EQ(member(s, "enabled"), json::Value(true));
    EXPECT_EQ(text_of(member(s, "group")), "导入");
    EXPECT_EQ(member(s, "weight"), json::Value(static_cast<int>(i)));
  }
}

std::optional<Answer> import_text(DriverSession& driver, std::string_view text) {
  return driver.call("import_tvbox", R"({"text":)" + json_string(text) + "}");
}

class ImportFixture : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportFixture, EmptyStateImportsWhatTheFileAllows) {
  const ImportCase& c = GetParam();
  const std::string text = read_fixture(c.file);
  ASSERT_FALSE(text.empty()) << c.file;
  const json::Value config = parse_or_fail(text);

  DataFolder folder;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  const std::optional<Answer> report = import_text(driver, text);
  ASSERT_TRUE(answered_value(report));
  EXPECT_EQ(member(report->ok, "added"), json::Value(c.added)) << report->ok_text;
  EXPECT_EQ(member(report->ok, "updated"), json::Value(0));
  EXPECT_EQ(member(report->ok, "skipped"), json::Value(c.skipped)) << report->ok_text;
  EXPECT_EQ(member(report->ok, "parses_added"), json::Value(c.parses_added)) << report->ok_text;
  std::vector<std::string> refusals = type_refusals(config);
  if (refusals.size() > 12) refusals.resize(12);
  EXPECT_EQ(texts_of(member(report->ok, "messages")), refusals);

  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  const std::vector<ExpectedSource> want =
      c.from_file_without ? sources_from_file(config, *c.from_file_without) : c.sources;
  expect_sources(state->ok, want);
  EXPECT_EQ(platform::testing::read_text(folder.state_file()), state->ok_text) << "the import is saved";
  EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Configurations, ImportFixture, ::testing::ValuesIn(import_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The parse addresses of a real configuration become disabled templates with "{url}" joined on.
TEST(ImportParses, TemplatesOfARealConfiguration) {
  const std::string text = read_fixture("tvbox/gao_0821.json");
  const json::Value config = parse_or_fail(text);
  DataFolder folder;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  ASSERT_TRUE(answered_value(import_text(driver, text)));
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));

  const json::Array& entries = member(config, "parses").as_array();
  const json::Value& parses = member(state->ok, "parses");
  ASSERT_TRUE(parses.is_array());
  ASSERT_EQ(parses.as_array().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string url = text_of(member(entries[i], "url"));
    // Every address of this file either ends in "=" or has no query at all ("Demo").
    const std::string want = url.ends_with('=') ? url + "{url}" : url + "?url={url}";
    const json::Value& p = parses.as_array()[i];
    EXPECT_EQ(text_of(member(p, "name")), text_of(member(entries[i], "name")));
    EXPECT_EQ(text_of(member(p, "template")), want);
    EXPECT_EQ(member(p, "enabled"), json::Value(false));
    EXPECT_EQ(member(p, "weight"), json::Value(0));
  }
}

// A configuration with comments is not strict JSON: the import fails and nothing is written.
TEST(ImportFailure, CommentedConfigurationFailsAsStrictJson) {
  DataFolder folder;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  const std::optional<Answer> report = import_text(driver, read_fixture("tvbox/qist_vod_commented.json"));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->kind, Answer::Kind::err) << describe(report);
  const std::string prefix = "JSON 解析失败: ";
  EXPECT_TRUE(report->text.starts_with(prefix) && report->text.size() > prefix.size()) << report->text;
  EXPECT_FALSE(std::filesystem::exists(folder.state_file())) << "a failed import saves nothing";
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  EXPECT_TRUE(member(state->ok, "sources").as_array().empty());
  EXPECT_TRUE(member(state->ok, "parses").as_array().empty());
  EXPECT_EQ(driver.finish(), 0);
}

// Several real files into one state, a source edited, then the export: importing it into the same
// state adds nothing, and into an empty state gives back the same state.
TEST(ExportImport, RoundTripOfImportedConfigurations) {
  DataFolder folder;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  ASSERT_TRUE(answered_value(import_text(driver, read_fixture("tvbox/gao_0821.json"))));
  // Across files: catvod's "百度" has another address (no query) and so comes in as "百度_2";
  // wdxwang's s2 repeats gao's 暴風 and s20 its own s5.
  const std::optional<Answer> catvod = import_text(driver, read_fixture("tvbox/catvod_config.json"));
  ASSERT_TRUE(answered_value(catvod));
  EXPECT_EQ(member(catvod->ok, "added"), json::Value(2));
  const std::optional<Answer> wdx = import_text(driver, read_fixture("tvbox/wdxwang_checker_tvbox.json"));
  ASSERT_TRUE(answered_value(wdx));
  EXPECT_EQ(member(wdx->ok, "added"), json::Value(29));
  EXPECT_EQ(member(wdx->ok, "skipped"), json::Value(2));

  std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  json::Value sources = member(state->ok, "sources");
  ASSERT_EQ(sources.as_array().size(), 39u);
  EXPECT_EQ(text_of(member(sources.as_array()[9], "name")), "百度_2");
  // One source disabled and moved to a group of its own, so the export carries both.
  json::Object& first = sources.as_array()[0].as_object();
  for (json::Member& m : first) {
    if (m.key == "enabled") m.value = false;
    if (m.key == "group") m.value = "收藏夹";
  }
  ASSERT_TRUE(answered_null(driver.call("set_sources", R"({"sources":)" + compact(sources) + "}")));
  state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));

  const std::optional<Answer> exported = driver.call("export_tvbox");
  ASSERT_TRUE(answered_value(exported));
  ASSERT_TRUE(exported->ok.is_string()) << describe(exported);
  const std::string text = exported->ok.as_string();
  const json::Value config = parse_or_fail(text);
  EXPECT_EQ(member(config, "sites").as_array().size(), 39u);

  const std::optional<Answer> again = import_text(driver, text);
  ASSERT_TRUE(answered_value(again));
  EXPECT_EQ(again->ok_text, R"({"added":0,"updated":0,"skipped":39,"messages":[],"parses_added":0})");
  const std::optional<Answer> unchanged = driver.call("get_state");
  ASSERT_TRUE(answered_value(unchanged));
  EXPECT_EQ(unchanged->ok_text, state->ok_text);
  EXPECT_EQ(driver.finish(), 0);

  DataFolder other;
  DriverSession fresh;
  ASSERT_TRUE(fresh.start(other.env()));
  const std::optional<Answer> into_empty = import_text(fresh, text);
  ASSERT_TRUE(answered_value(into_empty));
  EXPECT_EQ(member(into_empty->ok, "added"), json::Value(39));
  const std::optional<Answer> copy = fresh.call("get_state");
  ASSERT_TRUE(answered_value(copy));
  EXPECT_EQ(copy->ok_text, state->ok_text);
  EXPECT_EQ(fresh.finish(), 0);
}

// The exported text of a small state, whole.
TEST(Export, TextOfASmallState) {
  DataFolder folder;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  ASSERT_TRUE(answered_null(driver.call(
      "set_sources",
      R"({"sources":[{"name":"片库","api":"http://127.0.0.1/list.xml","format":"auto","enabled":false,)"
      R"("label":"","group":"g","weight":7},{"name":"b","api":"http://127.0.0.1/api","format":"json",)"
      R"("enabled":true,"label":"乙","weight":-2}]})")));
  ASSERT_TRUE(answered_null(driver.call(
      "set_parses", R"({"parses":[{"name":"p","template":"http://127.0.0.1/?v={url}","enabled":true,"weight":-3},)"
                    R"({"name":"q","template":"http://127.0.0.1/p/{url}/x","enabled":false}]})")));
  const std::optional<Answer> exported = driver.call("export_tvbox");
  ASSERT_TRUE(answered_value(exported));
  const std::string want = R"({
  "sites": [
    {
      "key": "片库",
      "name": "片库",
      "type": 0,
      "api": "http://127.0.0.1/list.xml",
      "searchable": 1,
      "quick_search": 1,
      "filter": true,
      "ext": {
        "enabled": false,
        "group": "g",
        "korvid_format": "auto",
        "weight": 0
      }
    },
    {
      "key": "b",
      "name": "乙",
      "type": 1,
      "api": "http://127.0.0.1/api",
      "searchable": 1,
      "quick_search": 1,
      "filter": true,
      "ext": {
        "enabled": true,
        "group": "",
        "korvid_format": "json",
        "weight": 1
      }
    }
  ],
  "parses": [
    {
      "name": "p",
      "type": 1,
      "url": "http://127.0.0.1/?v="
    },
    {
      "name": "q",
      "type": 1,
      "url": "http://127.0.0.1/p/{url}/x"
    }
  ]
})";
  EXPECT_EQ(text_of(exported->ok), want);
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace kq::integration
