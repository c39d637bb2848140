// The state commands: argument checks, their changes, and that every success rewrites state.json.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/commands.h"
#include "store/helpers.h"
#include "store/state_json.h"

namespace kq::store {
namespace {

using testing::DataFolder;
using testing::record;

// A store on its own temporary path, holding a chosen state in memory. Members are initialised in
// declaration order, so folder has to stand before store, whose constructor takes the path from
// it. The refusal checks below rely on this setup leaving no state.json behind.
struct Fresh {
  DataFolder folder;
  StateStore store{folder.state_file()};
  explicit Fresh(AppState state = default_state()) {
    // Opening loads what the file holds, so the wanted state is set afterwards; the other way
    // round the load would replace it.
    open_store(store);
    store.set_state(std::move(state));
  }
  // The file equals the stored state, so the last command saved.
  void expect_saved() const {
    // A failing ASSERT returns from this helper alone, not from the calling test. It keeps read
    // from running on a missing file.
    ASSERT_TRUE(folder.exists());
    EXPECT_EQ(folder.read(), write_state(store.snapshot_state()));
  }
};

Settings settings_with(double font_scale, std::uint16_t delay) {
  Settings s;
  s.font_scale = font_scale;
  s.auto_next_delay = delay;
  return s;
}

// The limits themselves are accepted: volume 0 to 1, font scale 0.8 to 1.5, delay up to 600,
// history progress up to 1. With font scale 2.0 and delay 900 both wrong, the answer names the
// font scale, which fixes the order of the checks. Favourites take a progress of 7.0 because
// add_favorite does not check it.
TEST(Commands, ArgumentChecks) {
  const struct {
    const char* what;
    std::function<Status(StateStore&)> run;
    std::string_view refusal;  // empty: accepted
  } cases[] = {
      {"volume 0", [](StateStore& s) { return set_volume(s, 0.0); }, ""},
      {"volume 1", [](StateStore& s) { return set_volume(s, 1.0); }, ""},
      {"volume 1.01", [](StateStore& s) { return set_volume(s, 1.01); }, kBadVolume},
      {"volume -0.5", [](StateStore& s) { return set_volume(s, -0.5); }, kBadVolume},
      {"font 1.5 delay 600", [](StateStore& s) { return set_settings(s, settings_with(1.5, 600)); }, ""},
      {"font 0.8", [](StateStore& s) { return set_settings(s, settings_with(0.8, 0)); }, ""},
      {"font 0.79", [](StateStore& s) { return set_settings(s, settings_with(0.79, 5)); }, kBadFontScale},
      {"font 1.51", [](StateStore& s) { return set_settings(s, settings_with(1.51, 5)); }, kBadFontScale},
      {"delay 601", [](StateStore& s) { return set_settings(s, settings_with(1.0, 601)); }, kBadAutoNextDelay},
      {"both wrong: font first", [](StateStore& s) { return set_settings(s, settings_with(2.0, 900)); },
       kBadFontScale},
      {"history progress 1", [](StateStore& s) { return add_history(s, record("k", "s", "1", 1, 1.0)); }, ""},
      {"history progress 1.5", [](StateStore& s) { return add_history(s, record("k", "s", "1", 1, 1.5)); },
       kBadProgress},
      {"history progress -0.1", [](StateStore& s) { return add_history(s, record("k", "s", "1", 1, -0.1)); },
       kBadProgress},
      {"favourite any progress", [](StateStore& s) { return add_favorite(s, record("k", "s", "1", 1, 7.0)); }, ""},
      {"update progress 2", [](StateStore& s) { return update_progress(s, "k", 2.0); }, kBadProgress},
      {"update progress 0", [](StateStore& s) { return update_progress(s, "k", 0.0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, so that a state file found afterwards can only come from this one
    // command.
    Fresh f;
    const Status answer = c.run(f.store);
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer.ok()) << answer.message();
      // Success has to save even when nothing changed: "update progress 0" names the key "k" while
      // the history is empty.
      f.expect_saved();
    } else {
      EXPECT_EQ(answer.message(), c.refusal);
      EXPECT_FALSE(f.folder.exists()) << "a refused command saves nothing";
    }
  }
}

// set_settings replaces the whole Settings value; it does not merge the members that were sent
// into the stored ones.
TEST(Commands, SettingsAreStoredWholeAsSent) {
  Fresh f;
  // Volume and auto_next are moved off their defaults first. Their return to 1.0 and true further
  // down then shows that the later set_settings overwrote them.
  ASSERT_TRUE(set_volume(f.store, 0.2).ok());
  ASSERT_TRUE(set_auto_next(f.store, false).ok());
  EXPECT_FALSE(f.store.snapshot_state().settings.auto_next);
  // A Settings argument without the optional members stores their defaults over what was there.
  Result<Settings> sent = json::read<Settings>(
      R"({"speed":3.5,"danmu":false,"ad_filter":false,"history":false,"tv_mode":true,"font_scale":1.2,"block_classes":["x"]})");
  ASSERT_TRUE(sent.ok()) << sent.message();
  ASSERT_TRUE(set_settings(f.store, *sent).ok());
  const Settings stored = f.store.snapshot_state().settings;
  EXPECT_EQ(stored, *sent);
  EXPECT_EQ(stored.volume, 1.0);
  EXPECT_TRUE(stored.auto_next);
  EXPECT_EQ(stored.speed, 3.5);
  Settings loud;
  // set_volume refuses 1.01, but the volume inside a Settings argument is not range-checked, so
  // 3.0 is stored.
  loud.volume = 3.0;
  ASSERT_TRUE(set_settings(f.store, loud).ok());
  EXPECT_EQ(f.store.snapshot_state().settings.volume, 3.0);
  f.expect_saved();
  EXPECT_FALSE(json::read<Settings>(R"({"danmu":true})").ok()) << "speed is required";
}

// The key identifies a favourite. Adding a stored key again succeeds and saves, yet leaves the
// stored record and its place alone; deleting an absent key is a success too.
TEST(Commands, Favorites) {
  Fresh f;
  Record first = record("k", "s", "1", 1);
  first.name = "first";
  Record second = first;
  second.name = "second";
  ASSERT_TRUE(add_favorite(f.store, first).ok());
  ASSERT_TRUE(add_favorite(f.store, record("other", "s", "2")).ok());
  // The add below changes nothing, so a leftover file would already have the right content. With
  // the file removed, only a new save can satisfy expect_saved.
  std::filesystem::remove(f.folder.state_file());
  ASSERT_TRUE(add_favorite(f.store, second).ok());
  f.expect_saved();  // rewritten although nothing changed
  const std::vector<Record> favs = f.store.snapshot_state().favorites;
  ASSERT_EQ(favs.size(), 2u);
  EXPECT_EQ(favs[0].key, "other") << "newest first";
  EXPECT_EQ(favs[1].name, "first") << "the first one stays";
  ASSERT_TRUE(del_favorite(f.store, "k").ok());
  ASSERT_TRUE(del_favorite(f.store, "absent").ok());
  f.expect_saved();
  ASSERT_EQ(f.store.snapshot_state().favorites.size(), 1u);
}

std::vector<std::string> keys_of(const std::vector<Record>& records) {
  std::vector<std::string> keys;
  for (const Record& r : records) keys.push_back(r.key);
  return keys;
}

TEST(Commands, AddHistory) {
  AppState start;
  start.history = {record("ep1", "s", "t", 10, 0.42), record("x", "s", "u", 5, 0.1)};
  const struct {
    const char* what;
    Record r;
    std::vector<std::string> keys;
    double front_progress;
    std::uint64_t front_ts;
  } cases[] = {
      {"another episode of the title replaces it with its own progress", record("ep2", "s", "t", 20, 0.0),
       {"ep2", "x"}, 0.0, 20},
      {"the same entry without progress keeps the stored one", record("ep1", "s", "t", 30, 0.0), {"ep1", "x"},
       0.42, 30},
      {"negative zero counts as no progress", record("ep1", "s", "t", 30, -0.0), {"ep1", "x"}, 0.42, 30},
      {"the same entry with progress takes it", record("ep1", "s", "t", 30, 0.3), {"ep1", "x"}, 0.3, 30},
      {"a new title goes first", record("n", "s", "v", 1, 0.5), {"n", "ep1", "x"}, 0.5, 1},
      {"same key, other title: both stay", record("x", "s", "w", 2, 0.0), {"x", "ep1", "x"}, 0.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh f(start);
    ASSERT_TRUE(add_history(f.store, c.r).ok());
    const std::vector<Record> h = f.store.snapshot_state().history;
    EXPECT_EQ(keys_of(h), c.keys);
    // Exact comparison of doubles is fine here, because progress is stored or carried over without
    // arithmetic.
    EXPECT_EQ(h.front().progress, c.front_progress);
    EXPECT_EQ(h.front().ts, c.front_ts);
    f.expect_saved();
  }
}

TEST(Commands, HistoryNeverExceeds200AndRecordingCanBeOff) {
  Fresh f;
  // Each ts is 0, so the order can only come from the order of the calls. The records k0 to k200
  // make 201, and the last add pushes k0 off the back.
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(add_history(f.store, record("k" + std::to_string(i), "s", std::to_string(i))).ok());
  std::vector<Record> h = f.store.snapshot_state().history;
  ASSERT_EQ(h.size(), 200u);
  EXPECT_EQ(h.front().key, "k200");
  EXPECT_EQ(h.back().key, "k1") << "the oldest one went";

  Settings off;
  off.history = false;
  ASSERT_TRUE(set_settings(f.store, off).ok());
  // While recording is off, add_history still succeeds and saves but adds no record. Removing the
  // file proves the save, and k200 still being at the front proves that "new" was left out.
  std::filesystem::remove(f.folder.state_file());
  ASSERT_TRUE(add_history(f.store, record("new", "s", "new")).ok());
  f.expect_saved();
  ASSERT_TRUE(update_progress(f.store, "k200", 0.9).ok());
  h = f.store.snapshot_state().history;
  EXPECT_EQ(h.front().key, "k200");
  EXPECT_EQ(h.front().progress, 0.0) << "update_progress changes nothing while recording is off";
  ASSERT_TRUE(clear_history(f.store).ok());
  EXPECT_TRUE(f.store.snapshot_state().history.empty()) << "clearing works while recording is off";
  f.expect_saved();
}

TEST(Commands, UpdateAndDeleteHistory) {
  AppState start;
  // The key "a" is stored twice, with "b" between, so that changing the first match and deleting
  // all matches give different results.
  start.history = {record("a", "s", "1", 9), record("b", "s", "2", 8), record("a", "s", "3", 7)};
  Fresh f(start);
  ASSERT_TRUE(update_progress(f.store, "a", 0.75).ok());
  std::vector<Record> h = f.store.snapshot_state().history;
  EXPECT_EQ(h[0].progress, 0.75);
  EXPECT_EQ(h[0].ts, 9u) << "ts and place stay";
  EXPECT_EQ(h[2].progress, 0.0) << "only the first match";
  ASSERT_TRUE(update_progress(f.store, "none", 0.5).ok());
  // h was taken before the call, so an unknown key is a success that leaves the whole history
  // equal.
  EXPECT_EQ(f.store.snapshot_state().history, h);
  ASSERT_TRUE(del_history(f.store, "a").ok());
  EXPECT_EQ(keys_of(f.store.snapshot_state().history), std::vector<std::string>{"b"}) << "every match goes";
  f.expect_saved();
}

TEST(Commands, SetParsesKeepsTheListAsSent) {
  Fresh f;
  // The names run z, a and the last members are 9 and -3, so sorting the list or renumbering it,
  // as set_sources does with weights, would show.
  const std::vector<ParseApi> parses = {{"z", "http://z/?v={url}", true, 9}, {"a", "http://a/{url}", false, -3}};
  ASSERT_TRUE(set_parses(f.store, parses).ok());
  EXPECT_EQ(f.store.snapshot_state().parses, parses);
  f.expect_saved();
}

TEST(Commands, GetStateIsTheFileForm) {
  AppState state;
  state.favorites.push_back(record("k", "s", "1", 3, 0.5));
  Fresh f(state);
  // No command has saved here, so get_state has to build its text from the state in memory and not
  // from the file.
  EXPECT_EQ(get_state(f.store), write_state(state));
  EXPECT_FALSE(storage_error(f.store).has_value());
}

}  // namespace
}  // namespace kq::store
