// The state commands through the table: arguments reach the store and its answers reach the page.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.h"
#include "main/command_table.h"
#include "platform/helpers.h"
#include "shell/shell.h"
#include "json/write.h"
#include "store/commands.h"
#include "store/state_json.h"
#include "store/store.h"
#include "call_helpers.h"

namespace kq::main::testing {
namespace {

using Kind = shell::Reply::Kind;
using StateWiringTest = CommandFixture;

// Its progress of 0.5 differs from the 0.75 that update_progress sets later, so the final check
// can tell the two apart.
const std::string kRecord =
    R"({"key":"k1","source":"站","id":"42","name":"片","pic":"","remarks":"","progress":0.5,"ts":7})";
// Volume and auto_next are left out on purpose: set_settings accepts that, and the checks after
// the steps expect their defaults.
const std::string kSettings =
    R"({"speed":1.5,"danmu":false,"ad_filter":false,"history":true,"tv_mode":false,"font_scale":1.2,"block_classes":[]})";

struct Step {
  std::string command;
  std::string args;
  Kind kind;
  std::string body;  // exact answer; empty: only the kind is checked
};

TEST_F(StateWiringTest, CommandsAnswerWhatTheStoreDecides) {
  // The order matters. Volume 0.25 and auto_next false are stored first and then replaced by
  // set_settings, so finding the defaults 1.0 and true afterwards shows that the settings are
  // replaced as a whole and not merged. The bare kSettings is refused because the command looks
  // for the key s, and {"speed":1} because it lacks members that, unlike volume, are required.
  const std::vector<Step> steps = {
      {"storage_error", "{}", Kind::json, "null"},
      {"set_volume", R"({"volume":1.01})", Kind::message, std::string(store::kBadVolume)},
      {"set_volume", R"({"volume":0.25})", Kind::json, "null"},
      {"set_auto_next", R"({"enabled":false})", Kind::json, "null"},
      {"set_settings", R"({"s":{"speed":1}})", Kind::message, shell::invalid_args_message("set_settings", "s")},
      {"set_settings", kSettings, Kind::message, shell::invalid_args_message("set_settings", "s")},
      {"set_settings", "{\"s\":" + kSettings + "}", Kind::json, "null"},
      {"add_favorite", "{\"r\":" + kRecord + "}", Kind::json, "null"},
      {"add_history", "{\"r\":" + kRecord + "}", Kind::json, "null"},
      {"update_progress", R"({"key":"k1","progress":0.75})", Kind::json, "null"},
      {"update_progress", R"({"key":"k1","progress":2})", Kind::message, std::string(store::kBadProgress)},
      {"set_parses", R"({"parses":[{"name":"p","template":"http://p.test/?u={url}","enabled":true,"weight":9}]})",
       Kind::json, "null"},
      {"set_sources", R"({"sources":[{"name":"乙","api":"http://a.test/api.php/provide/vod","enabled":true}]})",
       Kind::json, "null"},
      {"reorder_sources", R"({"order":["乙"]})", Kind::json, "null"},
      {"reorder_sources", R"({"order":"站"})", Kind::message, shell::invalid_args_message("reorder_sources", "order")},
  };
  // All steps share one store, so a failed check does not stop the loop, and later steps run on
  // whatever state has been reached.
  for (const Step& s : steps) {
    shell::Reply r = reply(s.command, s.args);
    EXPECT_EQ(r.kind, s.kind) << s.command << " " << s.args << ": " << r.body;
    if (!s.body.empty()) {
      EXPECT_EQ(r.body, s.body) << s.command << " " << s.args;
    }
  }
  const json::Value st = state();
  const json::Value& settings = *st.find("settings");
  EXPECT_EQ(settings.find("speed")->as_number().d, 1.5);
  EXPECT_EQ(settings.find("volume")->as_number().d, 1.0);  // left out of `s`: its default
  EXPECT_TRUE(settings.find("auto_next")->as_bool());  // left out of `s`: its default
  EXPECT_EQ(st.find("favorites")->as_array().size(), 1u);
  ASSERT_EQ(st.find("history")->as_array().size(), 1u);
  // The refused progress of 2 came after 0.75 and has left it in place.
  EXPECT_EQ(st.find("history")->as_array()[0].find("progress")->as_number().d, 0.75);
  ASSERT_EQ(st.find("parses")->as_array().size(), 1u);
  EXPECT_EQ(st.find("parses")->as_array()[0].find("weight")->as_number().i, 9);
  // The check before the index is fatal, because reading element 0 of an empty list would be
  // undefined.
  ASSERT_EQ(st.find("sources")->as_array().size(), 1u);
  EXPECT_EQ(st.find("sources")->as_array()[0].find("name")->as_string(), "乙");

  // The record was added to the favorites and to the history under the same key, so each list
  // needs its own delete. The history is already empty when clear_history runs, which is still
  // answered with null.
  EXPECT_EQ(reply("del_favorite", R"({"key":"k1"})").body, "null");
  EXPECT_EQ(reply("del_history", R"({"key":"k1"})").body, "null");
  EXPECT_EQ(reply("clear_history").body, "null");
  const json::Value after = state();
  EXPECT_TRUE(after.find("favorites")->as_array().empty());
  EXPECT_TRUE(after.find("history")->as_array().empty());
  // What get_state answers is what was saved.
  EXPECT_EQ(reply("get_state").body, store::write_state(*store::parse_state(platform::testing::read_text(state_file()))));
}

TEST_F(StateWiringTest, TvboxImportAnswersItsReportAndExportItsText) {
  const std::string config =
      R"({"sites":[{"key":"a","name":"甲","api":"http://a.test/api.php/provide/vod","type":1}],"parses":[]})";
  std::string args = "{\"text\":";
  // The configuration travels as a JSON string inside the arguments, so its own quotes have to be
  // escaped.
  json::append_quoted(args, config);
  args += "}";
  shell::Reply imported = reply("import_tvbox", args);
  ASSERT_EQ(imported.kind, Kind::json) << imported.body;
  Result<json::Value> report = json::parse(imported.body);
  ASSERT_TRUE(report.ok());
  // The one site of the configuration is reported as one source added.
  EXPECT_EQ(report->find("added")->as_number().u, 1u);

  shell::Reply exported = reply("export_tvbox");
  ASSERT_EQ(exported.kind, Kind::json);
  // The answer is a JSON string that holds the exported text, so parsing it once gives the text
  // itself, in which the imported address must appear.
  Result<json::Value> text = json::parse(exported.body);
  ASSERT_TRUE(text.ok() && text->is_string()) << exported.body;
  EXPECT_NE(text->as_string().find("http://a.test/api.php/provide/vod"), std::string::npos);

  // A lone brace is a readable text argument, so the command runs and reports its own parse error.
  // The null further down is refused before that, while the arguments are read.
  shell::Reply broken = reply("import_tvbox", R"({"text":"{"})");
  EXPECT_EQ(broken.kind, Kind::message);
  EXPECT_TRUE(broken.body.starts_with("JSON 解析失败")) << broken.body;
  EXPECT_EQ(reply("import_tvbox", R"({"text":null})").body, shell::invalid_args_message("import_tvbox", "text"));
}

// A state file that cannot be parsed: the guard text is answered and the file is left alone.
TEST_F(StateWiringTest, GuardTextReachesThePage) {
  const std::string broken = "{\"sources\":[";
  platform::testing::write_text(state_file(), broken);
  // Opened after the file is written, so that the broken text is what the store reads.
  store::open_store(store_);
  EXPECT_EQ(reply("storage_error").body, quoted(std::string(store::kUnparsableState)));
  EXPECT_EQ(reply("set_volume", R"({"volume":0.5})").body, std::string(store::kUnparsableState));
  // The range check wins over the guard: 5 is reported as a bad volume, while the valid 0.5 above
  // gets the guard text.
  EXPECT_EQ(reply("set_volume", R"({"volume":5})").body, std::string(store::kBadVolume));
  // Neither call has written: the file still holds the same broken text, so its content is not
  // lost to a fresh state.
  EXPECT_EQ(platform::testing::read_text(state_file()), broken);
}

}  // namespace
}  // namespace kq::main::testing
