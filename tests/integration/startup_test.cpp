// Start-up through the driver: a first start, a state file that cannot be used, and a history that
// start-up puts in order without writing it back.
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_folder.h"
#include "driver_session.h"

namespace kq::integration {
namespace {

const std::string kDefaultSettings =
    R"({"speed":1.0,"danmu":true,"ad_filter":true,"history":true,"auto_next":true,"auto_next_delay":5,)"
    R"("tv_mode":false,"font_scale":1.0,"block_classes":["广告"],"volume":1.0,"update_auto":true})";
const std::string kDefaultState =
    R"({"sources":[],"favorites":[],"history":[],"settings":)" + kDefaultSettings + R"(,"parses":[]})";

const std::string kRecord =
    R"({"key":"k","source":"s","id":"1","name":"n","pic":"","remarks":"","progress":0.5,"ts":1})";

// Every command that changes the state, each with arguments that pass its own checks.
struct StateCommand {
  const char* name;
  std::string args;
};
const std::vector<StateCommand> kStateCommands = {
    {"set_volume", R"({"volume":0.5})"},
    {"set_auto_next", R"({"enabled":false})"},
    {"set_sources", R"({"sources":[{"name":"a","api":"http://127.0.0.1/api","enabled":true}]})"},
    {"set_settings", R"({"s":)" + kDefaultSettings + "}"},
    {"add_favorite", R"({"r":)" + kRecord + "}"},
    {"del_favorite", R"({"key":"k"})"},
    {"add_history", R"({"r":)" + kRecord + "}"},
    {"clear_history", "{}"},
    {"update_progress", R"({"key":"k","progress":0.25})"},
    {"del_history", R"({"key":"k"})"},
    {"reorder_sources", R"({"order":["a"]})"},
    {"set_parses", R"({"parses":[{"name":"p","template":"http://127.0.0.1/?v={url}","enabled":true}]})"},
    {"import_tvbox", R"({"text":"{\"sites\":[{\"key\":\"x\",\"type\":1,\"api\":\"http://127.0.0.1/x\"}]}"})"},
};

bool any_temporary_file(const DataFolder& folder) {
  for (const std::string& name : folder.data_dir_names()) {
    if (name.starts_with("state.") && name.ends_with(".tmp")) return true;
  }
  return false;
}

// A first start, with the folder that LOCALAPPDATA names present or missing with its parents.
struct FirstStartCase {
  const char* label;
  const char* local_below_temp;  // LOCALAPPDATA relative to the test's temporary folder
};
void PrintTo(const FirstStartCase& c, std::ostream* os) { *os << c.label; }

class FirstStart : public ::testing::TestWithParam<FirstStartCase> {};

TEST_P(FirstStart, DefaultStateAndNoFileUntilTheFirstSuccessfulChange) {
  DataFolder root;
  const std::filesystem::path local = root.local() / GetParam().local_below_temp;
  const std::filesystem::path data_dir = local / "KorvidQeld";
  const std::filesystem::path state_file = data_dir / "state.json";

  DriverSession driver;
  ASSERT_TRUE(driver.start(driver_env(local)));
  const std::optional<Answer> guard = driver.call("storage_error");
  ASSERT_TRUE(answered_value(guard));
  EXPECT_TRUE(guard->ok.is_null()) << describe(guard);
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  EXPECT_EQ(state->ok_text, kDefaultState);

  EXPECT_TRUE(std::filesystem::is_directory(data_dir)) << "the data folder exists after start-up";
  EXPECT_FALSE(std::filesystem::exists(state_file)) << "start-up writes no state";
  EXPECT_TRUE(answered_error(driver.call("set_volume", R"({"volume":1.5})"), "无效音量"));
  EXPECT_FALSE(std::filesystem::exists(state_file)) << "a refused change writes nothing";

  ASSERT_TRUE(answered_null(driver.call("set_volume", R"({"volume":0.25})")));
  ASSERT_TRUE(std::filesystem::exists(state_file));
  const std::optional<Answer> after = driver.call("get_state");
  ASSERT_TRUE(answered_value(after));
  EXPECT_EQ(platform::testing::read_text(state_file), after->ok_text) << "the file holds what get_state shows";
  EXPECT_EQ(member(member(after->ok, "settings"), "volume"), json::Value(0.25));
  EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, FirstStart,
                         ::testing::Values(FirstStartCase{"existing", "."},
                                           FirstStartCase{"missing_with_parents", "not/there/yet"}),
                         [](const auto& info) { return std::string(info.param.label); });

// A state file that exists but cannot be used: the guard holds for the whole process and the file is
// left exactly as it was.
struct DamagedCase {
  const char* label;
  std::string bytes;   // the content of state.json; ignored when as_folder
  bool as_folder;      // state.json is a folder
  std::string guard;   // the guard text, or its beginning when prefix_only
  bool prefix_only;
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.label; }

const std::string kUnparsable = "配置文件无法解析，已禁止覆盖。请先备份并修复 state.json";

std::vector<DamagedCase> damaged_cases() {
  std::string no_font_scale = kDefaultState;
  no_font_scale.erase(no_font_scale.find(R"("font_scale":1.0,)"), std::string_view(R"("font_scale":1.0,)").size());
  return {
      {"syntax_error", R"({"sources":[},"favorites":[],"history":[],"settings":{}})", false, kUnparsable, false},
      {"byte_order_mark", "\xEF\xBB\xBF" + kDefaultState, false, kUnparsable, false},
      {"empty_file", "", false, kUnparsable, false},
      {"missing_required_member", no_font_scale, false, kUnparsable, false},
      {"second_value", kDefaultState + " {}", false, kUnparsable, false},
      {"repeated_member", R"({"sources":[],"sources":[],"favorites":[],"history":[],"settings":)" +
                              kDefaultSettings + "}",
       false, kUnparsable, false},
      {"folder_in_its_place", "", true, "读取失败，已禁止覆盖：", true},
  };
}

class DamagedState : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedState, GuardTextForEveryChangeAndTheFileUntouched) {
  const DamagedCase& c = GetParam();
  DataFolder folder;
  std::filesystem::create_directories(folder.data_dir());
  if (c.as_folder) {
    std::filesystem::create_directory(folder.state_file());
  } else {
    platform::testing::write_text(folder.state_file(), c.bytes);
  }
  const auto written_at = std::filesystem::last_write_time(folder.state_file());

  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  const std::optional<Answer> guard = driver.call("storage_error");
  ASSERT_TRUE(answered_value(guard));
  ASSERT_TRUE(guard->ok.is_string()) << describe(guard);
  const std::string guard_text = guard->ok.as_string();
  if (c.prefix_only) {
    EXPECT_TRUE(guard_text.starts_with(c.guard) && guard_text.size() > c.guard.size()) << guard_text;
  } else {
    EXPECT_EQ(guard_text, c.guard);
  }
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  EXPECT_EQ(state->ok_text, kDefaultState) << "reading commands see the default state";

  for (const StateCommand& command : kStateCommands) {
    EXPECT_TRUE(answered_error(driver.call(command.name, command.args), guard_text)) << command.name;
  }
  // A command's own argument check comes before the guard.
  EXPECT_TRUE(answered_error(driver.call("set_volume", R"({"volume":1.01})"), "无效音量"));
  const std::optional<Answer> again = driver.call("storage_error");
  ASSERT_TRUE(answered_value(again));
  EXPECT_EQ(text_of(again->ok), guard_text) << "the guard never changes";
  const std::optional<Answer> state_after = driver.call("get_state");
  ASSERT_TRUE(answered_value(state_after));
  EXPECT_EQ(state_after->ok_text, kDefaultState);
  EXPECT_EQ(driver.finish(), 0);

  if (c.as_folder) {
    EXPECT_TRUE(std::filesystem::is_directory(folder.state_file()));
    EXPECT_TRUE(std::filesystem::is_empty(folder.state_file()));
  } else {
    EXPECT_EQ(platform::testing::read_text(folder.state_file()), c.bytes);
  }
  EXPECT_EQ(std::filesystem::last_write_time(folder.state_file()), written_at);
  EXPECT_FALSE(any_temporary_file(folder));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedState, ::testing::ValuesIn(damaged_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// History in the file: 250 records, one (source, id) pair twice. Start-up shows at most 200, newest
// first, only the first of each pair in that order; the file keeps all 250 until a change succeeds.
struct HistoryRecord {
  std::string key;
  std::string id;
  std::uint64_t ts;
};

std::string history_json(const std::vector<HistoryRecord>& records) {
  std::string out = "[";
  for (const HistoryRecord& r : records) {
    if (out.size() > 1) out += ',';
    out += R"({"key":)" + json_string(r.key) + R"(,"source":"源","id":)" + json_string(r.id) +
           R"(,"name":"n","pic":"","remarks":"","progress":0.5,"ts":)" + std::to_string(r.ts) + "}";
  }
  return out + "]";
}

// Keys of the records in the order start-up must show them.
std::vector<std::string> expected_keys(std::vector<HistoryRecord> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const HistoryRecord& a, const HistoryRecord& b) { return a.ts > b.ts; });
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const HistoryRecord& r : records) {
    if (seen.insert(r.id).second) keys.push_back(r.key);
  }
  keys.resize(std::min<std::size_t>(keys.size(), 200));
  return keys;
}

std::vector<std::string> keys_of(const json::Value& history) {
  std::vector<std::string> keys;
  if (!history.is_array()) return keys;
  for (const json::Value& r : history.as_array()) keys.push_back(text_of(member(r, "key")));
  return keys;
}

struct HistoryCase {
  const char* label;
  std::uint64_t twin_ts_offset;  // added to the ts of the record the twin repeats (0: equal ts)
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.label; }

class LongHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(LongHistory, NormalisedOnStartAndWrittenOnlyByTheNextChange) {
  std::vector<HistoryRecord> records;
  for (int i = 0; i < 249; ++i) {
    records.push_back({"k" + std::to_string(i), "v" + std::to_string(i), 1'700'000'000'000ull + 977ull * i});
  }
  // The largest ts there is sorts first only when compared as unsigned.
  records[3].ts = UINT64_MAX;
  std::mt19937 shuffle_order(250);
  std::shuffle(records.begin(), records.end(), shuffle_order);
  // The twin of title v120 stands after it in the file.
  const auto original = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.id == "v120"; });
  records.push_back({"twin", "v120", original->ts + GetParam().twin_ts_offset});
  ASSERT_EQ(records.size(), 250u);

  DataFolder folder;
  std::filesystem::create_directories(folder.data_dir());
  const std::string file_text = R"({"sources":[],"favorites":[],"history":)" + history_json(records) +
                                R"(,"settings":)" + kDefaultSettings + "}";
  platform::testing::write_text(folder.state_file(), file_text);

  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  const std::vector<std::string> want = expected_keys(records);
  ASSERT_EQ(want.size(), 200u);
  EXPECT_EQ(keys_of(member(state->ok, "history")), want);
  const std::optional<Answer> guard = driver.call("storage_error");
  ASSERT_TRUE(answered_value(guard));
  EXPECT_TRUE(guard->ok.is_null()) << describe(guard);

  // Reading commands and a refused change leave the file as it was.
  EXPECT_TRUE(answered_error(driver.call("update_progress", R"({"key":"k1","progress":7.0})"), "无效的播放进度"));
  EXPECT_EQ(platform::testing::read_text(folder.state_file()), file_text);

  // A change that changes nothing still saves, and saves the normalised history.
  ASSERT_TRUE(answered_null(driver.call("del_history", R"({"key":"no such key"})")));
  const json::Value saved = parse_or_fail(platform::testing::read_text(folder.state_file()));
  EXPECT_EQ(keys_of(member(saved, "history")), want);
  EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Twins, LongHistory,
                         ::testing::Values(HistoryCase{"twin_newer", 5}, HistoryCase{"twin_same_ts", 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// The data folder removed while the program runs: a change cannot be saved, says so, and leaves the
// state in memory as it was; the save makes no folder of its own.
TEST(SaveFailure, ChangeRefusedAndStateKeptWhenTheFolderIsGone) {
  DataFolder folder;
  DriverSession driver;
  ASSERT_TRUE(driver.start(folder.env()));
  ASSERT_TRUE(answered_null(driver.call("set_volume", R"({"volume":0.5})")));
  std::filesystem::remove_all(folder.data_dir());

  const std::optional<Answer> refused = driver.call("set_volume", R"({"volume":0.25})");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->kind, Answer::Kind::err) << describe(refused);
  const std::string prefix = "无法保存个人数据：";
  EXPECT_TRUE(refused->text.starts_with(prefix) && refused->text.size() > prefix.size()) << refused->text;
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  EXPECT_EQ(member(member(state->ok, "settings"), "volume"), json::Value(0.5));
  EXPECT_FALSE(std::filesystem::exists(folder.data_dir()));
  const std::optional<Answer> guard = driver.call("storage_error");
  ASSERT_TRUE(answered_value(guard));
  EXPECT_TRUE(guard->ok.is_null()) << "a failed save is no reason to refuse later writes";

  std::filesystem::create_directories(folder.data_dir());
  ASSERT_TRUE(answered_null(driver.call("set_volume", R"({"volume":0.25})")));
  const json::Value saved = parse_or_fail(platform::testing::read_text(folder.state_file()));
  EXPECT_EQ(member(member(saved, "settings"), "volume"), json::Value(0.25));
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace kq::integration
