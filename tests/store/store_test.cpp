// The store: the overwrite guard, the commit protocol with its save, history normalisation at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/commands.h"
#include "store/helpers.h"
#include "store/state_json.h"
#include "store/store.h"

namespace kq::store {
namespace {

using testing::DataFolder;
using testing::record;
using testing::source;

// Every changing command, each with valid arguments.
std::vector<std::pair<const char*, std::function<Status(StateStore&)>>> every_changing_command() {
  // Each entry passes arguments its command accepts, because a bad argument is answered before the
  // guard and its message would not match the guard text. A new changing command has to be added
  // here by hand, or the guard test does not cover it.
  return {
      {"set_volume", [](StateStore& s) { return set_volume(s, 0.5); }},
      {"set_auto_next", [](StateStore& s) { return set_auto_next(s, false); }},
      {"set_settings", [](StateStore& s) { return set_settings(s, Settings{}); }},
      {"add_favorite", [](StateStore& s) { return add_favorite(s, record("k", "a", "1")); }},
      {"del_favorite", [](StateStore& s) { return del_favorite(s, "k"); }},
      {"add_history", [](StateStore& s) { return add_history(s, record("k", "a", "1")); }},
      {"clear_history", [](StateStore& s) { return clear_history(s); }},
      {"update_progress", [](StateStore& s) { return update_progress(s, "k", 0.5); }},
      {"del_history", [](StateStore& s) { return del_history(s, "k"); }},
      {"set_parses", [](StateStore& s) { return set_parses(s, {ParseApi{"p", "http://p/?u={url}", true, 0}}); }},
      {"set_sources", [](StateStore& s) { return set_sources(s, {source("a", "http://a/api")}); }},
      {"reorder_sources", [](StateStore& s) { return reorder_sources(s, {"a"}); }},
  };
}

// Each case makes a state path that cannot be loaded, opens a store on it and runs the whole
// command table. Every answer must carry the text of storage_error, and both the memory and the
// disk must stay as they were.
TEST(Guard, EveryStateCommandAnswersTheGuardAndTheFileStaysUntouched) {
  const struct {
    const char* what;
    std::function<void(const DataFolder&)> prepare;
    // Selects the expected guard: a read failure is matched by its prefix only, while unparsable
    // content must give the exact kUnparsableState text. It also tells the end of the loop whether
    // to look for a folder or compare bytes.
    bool read_failure;
  } cases[] = {
      {"syntax error", [](const DataFolder& f) { f.write(R"({"sources":[,)"); }, false},
      {"byte-order mark", [](const DataFolder& f) { f.write("\xEF\xBB\xBF{}"); }, false},
      {"zero bytes", [](const DataFolder& f) { f.write(""); }, false},
      {"a folder", [](const DataFolder& f) { std::filesystem::create_directories(f.state_file()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataFolder folder;
    c.prepare(folder);
    // Only a regular file can be read here. For the folder case the empty string is a filler that
    // is not compared later.
    const std::string before = std::filesystem::is_regular_file(folder.state_file()) ? folder.read() : "";
    StateStore store(folder.state_file());
    open_store(store);
    const std::optional<std::string> guard = storage_error(store);
    // This must stop the test on failure, since guard is dereferenced from here on.
    ASSERT_TRUE(guard.has_value());
    if (c.read_failure) EXPECT_TRUE(guard->starts_with(kReadFailedPrefix));
    else EXPECT_EQ(*guard, kUnparsableState);
    int follow_ups = 0;
    // Both hooks raise one counter, so a refused command that runs either of them shows up in the
    // check after the loop.
    store.set_hooks({[&] { ++follow_ups; }, [&](const Settings&) { ++follow_ups; }});
    for (const auto& [name, run] : every_changing_command()) {
      const Status answer = run(store);
      ASSERT_FALSE(answer.ok()) << name;
      EXPECT_EQ(answer.message(), *guard) << name;
    }
    EXPECT_EQ(follow_ups, 0);
    // The unreadable file leaves the defaults in memory, and none of the refused commands may have
    // altered them.
    EXPECT_EQ(get_state(store), write_state(default_state()));
    if (c.read_failure) {
      EXPECT_TRUE(std::filesystem::is_directory(folder.state_file()));
    } else {
      EXPECT_EQ(folder.read(), before);
    }
    // The listing includes folders as well as files, so the same expectation fits the case where
    // state.json is a directory.
    EXPECT_EQ(folder.files(), std::vector<std::string>{"state.json"}) << "no temporary file left";
  }
}

TEST(Guard, FirstTextWins) {
  DataFolder folder;
  StateStore store(folder.state_file());
  // The guard is set by hand and the store is not opened, so no file problem is needed. A later
  // error must not replace the text that commands already answer with.
  store.set_storage_error("first");
  store.set_storage_error("second");
  EXPECT_EQ(store.read_storage_error(), "first");
}

TEST(Guard, ArgumentChecksComeBeforeTheGuard) {
  DataFolder folder;
  StateStore store(folder.state_file());
  store.set_storage_error("guard");
  // 1.5 is above the range and gets the argument message although the guard is set. 1.0 is the
  // upper limit and still valid, so it passes the check and meets the guard.
  EXPECT_EQ(set_volume(store, 1.5).message(), kBadVolume);
  EXPECT_EQ(set_volume(store, 1.0).message(), "guard");
}

TEST(Store, FirstStartWritesNothingUntilTheFirstChange) {
  DataFolder folder;
  StateStore store(folder.state_file());
  open_store(store);
  // A missing state file is no storage error. After the start the folder is there but the file is
  // not, and it appears with the first command that succeeds.
  EXPECT_FALSE(storage_error(store).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(folder.folder()));
  EXPECT_FALSE(folder.exists());
  ASSERT_TRUE(set_volume(store, 0.25).ok());
  ASSERT_TRUE(folder.exists());
  AppState expected = default_state();
  expected.settings.volume = 0.25;
  // Compares the complete text, so the first save must write every default along with the one
  // changed value.
  EXPECT_EQ(folder.read(), write_state(expected));
  EXPECT_EQ(folder.files(), std::vector<std::string>{"state.json"});
}

TEST(Store, FailedSaveKeepsTheStateAndLeavesNoTemporaryFile) {
  DataFolder folder;
  StateStore store(folder.state_file());
  open_store(store);
  ASSERT_TRUE(set_volume(store, 0.25).ok());
  int cleared = 0;
  // The second hook can be null because set_sources asks only for the cache clearing.
  store.set_hooks({[&] { ++cleared; }, nullptr});
  // With its folder gone the save has nowhere to write. The last check of this test shows that a
  // save does not create the folder again.
  std::filesystem::remove_all(folder.folder());
  const Status answer = set_sources(store, {source("a", "http://a/")});
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.message().starts_with(kSaveFailedPrefix)) << answer.message();
  // A longer message than the prefix means that some reason follows it.
  EXPECT_GT(answer.message().size(), kSaveFailedPrefix.size());
  EXPECT_EQ(cleared, 0);
  // The new sources must not be visible after the failed save, while the volume from the earlier
  // successful command remains in memory.
  EXPECT_TRUE(store.snapshot_state().sources.empty());
  EXPECT_EQ(store.snapshot_state().settings.volume, 0.25);
  EXPECT_FALSE(std::filesystem::exists(folder.folder()));
}

TEST(Store, SaveGoesThroughTheTemporaryFileNamedByPid) {
  // A folder in the place of the temporary file makes the save fail: proof of the name it uses.
  DataFolder folder;
  StateStore store(folder.state_file());
  open_store(store);
  const auto temp = folder.folder() / ("state." + std::to_string(::getpid()) + ".tmp");
  // The child "x" makes the folder non-empty, so a plain remove of the temporary path cannot clear
  // it out of the way.
  std::filesystem::create_directories(temp / "x");
  EXPECT_FALSE(set_volume(store, 0.5).ok());
  std::filesystem::remove_all(temp);
  // The same command works once the obstacle is gone: a failed save does not set the guard and so
  // does not block later commands.
  EXPECT_TRUE(set_volume(store, 0.5).ok());
  EXPECT_EQ(folder.files(), std::vector<std::string>{"state.json"});
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat is
// reported without stopping, as ASSERT macros need a void function, and the zeroed struct then
// yields mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// History, favourites and parse-API templates (often with access keys) are for the user only; a
// chmod that opened the file does not survive the next save.
TEST(Store, DataFolderAndStateFileAreForTheOwnerOnly) {
  // Under 022 ordinary creation modes would come out as 0755 and 0644, so the strict modes below
  // cannot be owed to a strict umask of the environment. The mask belongs to the whole process,
  // hence the restore at the end.
  const mode_t old_mask = ::umask(022);
  DataFolder folder;
  StateStore store(folder.state_file());
  open_store(store);
  EXPECT_EQ(mode_of(folder.folder()), 0700u);
  ASSERT_TRUE(set_volume(store, 0.5).ok());
  EXPECT_EQ(mode_of(folder.state_file()), 0600u);
  ASSERT_EQ(::chmod(folder.state_file().c_str(), 0644), 0);
  ASSERT_TRUE(set_volume(store, 0.75).ok());
  EXPECT_EQ(mode_of(folder.state_file()), 0600u);
  ::umask(old_mask);
}

// A run killed during a save leaves its "state.{pid}.tmp"; the next start removes it. The temporary
// file of a process that still runs (another instance, saving) and every other file stay.
TEST(Store, StartUpRemovesTemporaryStateFilesOfEndedRuns) {
  // Yields the pid of a process that has ended. The child leaves by _exit so that it runs no exit
  // handlers of the test program, and the parent must wait for it, because an unreaped child still
  // counts as an existing process.
  const auto ended_pid = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    return std::to_string(child);
  };
  const std::string ended = "state." + ended_pid() + ".tmp";
  const std::string ended_folder = "state." + ended_pid() + ".tmp";
  // A file with this process's own pid can only be a leftover at start-up, so it is removed
  // although that pid is running. The parent's pid stands for another live process, whose file
  // must stay.
  const std::string own = "state." + std::to_string(::getpid()) + ".tmp";
  const std::string running = "state." + std::to_string(::getppid()) + ".tmp";
  DataFolder folder;
  folder.write(write_state(default_state()));
  // Apart from the running process's file and state.json, these names fail the pattern in one way
  // each: a letter in the pid, no pid, a minus sign, another first part, or no resemblance at all.
  const std::vector<std::string> kept = {running,       "state.12x.tmp", "state..tmp",  "state.-5.tmp",
                                         "other.1.tmp", "notes.txt",     "state.json"};
  for (const std::string& name : kept) {
    if (name != "state.json") platform::testing::write_text(folder.folder() / name, "partial");
  }
  for (const std::string& name : {ended, own}) platform::testing::write_text(folder.folder() / name, "partial");
  // The name matches and its process has ended, but it is a folder, and the clean-up takes away
  // files only. It is therefore added to the wanted list below.
  std::filesystem::create_directory(folder.folder() / ended_folder);
  StateStore store(folder.state_file());
  open_store(store);
  EXPECT_FALSE(store.read_storage_error().has_value());
  std::vector<std::string> left = folder.files();
  std::vector<std::string> want = kept;
  want.push_back(ended_folder);
  // Both lists are sorted so that the order of the directory listing does not matter.
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST(Store, FollowUpsRunAfterTheUnlockInOrder) {
  DataFolder folder;
  StateStore store(folder.state_file());
  open_store(store);
  std::vector<std::string> calls;
  store.set_hooks({[&] {
                     calls.push_back("clear_caches");
                     // The lock is free again: a snapshot here would deadlock otherwise.
                     EXPECT_FALSE(store.snapshot_state().settings.ad_filter);
                   },
                   [&](const Settings& s) {
                     calls.push_back(std::string("apply_block_classes ad_filter=") + (s.ad_filter ? "1" : "0"));
                   }});
  Settings s;
  s.ad_filter = false;
  ASSERT_TRUE(set_settings(store, s).ok());
  // The settings hook runs first and receives the new settings. The cache hook follows, and its
  // snapshot already shows the change, so the commit is complete before either runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"apply_block_classes ad_filter=0", "clear_caches"}));
  calls.clear();
  ASSERT_TRUE(set_volume(store, 0.1).ok());
  ASSERT_TRUE(set_parses(store, {}).ok());
  EXPECT_TRUE(calls.empty()) << "these commands ask for no follow-up";
  // The source list is empty already, so both commands leave it as it was, yet each still asks for
  // the clearing once.
  ASSERT_TRUE(reorder_sources(store, {}).ok());
  ASSERT_TRUE(set_sources(store, {}).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"clear_caches", "clear_caches"}));
}

TEST(Store, EnabledSourcesMatchNamesExactly) {
  DataFolder folder;
  StateStore store(folder.state_file());
  AppState state;
  // The api values identify the entries, since names may repeat: "a" occurs twice, "b" gets
  // disabled, and " a" differs by its leading space.
  state.sources = {source("a", "u1"), source("b", "u2"), source("a", "u3"), source(" a", "u4")};
  state.sources[1].enabled = false;
  store.set_state(state);
  const auto apis = [](const std::vector<Source>& list) {
    std::vector<std::string> out;
    for (const Source& s : list) out.push_back(s.api);
    return out;
  };
  EXPECT_EQ(apis(store.enabled_sources()), (std::vector<std::string>{"u1", "u3", "u4"}));
  // A name selects all enabled entries that bear it, in list order. Neither trimming nor case
  // folding applies, and naming a disabled source does not bring it back.
  EXPECT_EQ(apis(store.enabled_sources("a")), (std::vector<std::string>{"u1", "u3"}));
  EXPECT_TRUE(store.enabled_sources("b").empty());
  EXPECT_TRUE(store.enabled_sources("A").empty());
}

TEST(NormalizeHistory, StartUpKeepsTheNewestOfEachTitleAndAtMost200) {
  DataFolder folder;
  AppState state;
  // 250 titles with distinct ts in shuffled order, plus a duplicate pair of title 7.
  for (std::uint64_t i = 0; i < 250; ++i) {
    // 97 and 250 have no common factor, so the remainder takes each value from 0 to 249 once and
    // ts covers 1000 to 1249. For i = 7 it is 679 % 250 = 179, giving 1179.
    const std::uint64_t ts = (i * 97) % 250 + 1000;
    state.history.push_back(record("k" + std::to_string(i), "src", "id" + std::to_string(i), ts));
  }
  // The key differs but source and id equal those of title 7, so the duplicate is recognised by
  // title and not by key.
  state.history.push_back(record("newer-7", "src", "id7", 5000));
  folder.write(write_state(state));
  const std::string file_before = folder.read();
  StateStore store(folder.state_file());
  open_store(store);
  const std::vector<Record> history = store.snapshot_state().history;
  // Duplicates must go before the cut: 251 records become 250 and then 200. Cutting first would
  // keep 5000 and 1249 to 1051, and dropping 1179 from those would leave just 199.
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history.front().key, "newer-7");
  EXPECT_TRUE(std::is_sorted(history.begin(), history.end(),
                             [](const Record& a, const Record& b) { return a.ts > b.ts; }));
  EXPECT_EQ(std::count_if(history.begin(), history.end(), [](const Record& r) { return r.id == "id7"; }), 1);
  // After 5000: ts 1249 down to 1050, less 1179 (title 7, replaced by its newer record).
  EXPECT_EQ(history.back().ts, 1050u);
  EXPECT_EQ(folder.read(), file_before) << "start-up does not write back";
  // Deleting an unknown key succeeds and still saves, which gives a write without any change of
  // its own to the list.
  ASSERT_TRUE(del_history(store, "absent").ok());
  Result<AppState> saved = parse_state(folder.read());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->history, history) << "the next successful command writes the normalised list";
}

// Keys are unique within a case, so the resulting key list shows both which record survived and
// where it stands. Read as a signed number, ~0ull would be -1 and sort behind 1.
TEST(NormalizeHistory, TiesKeepFileOrderAndComparisonIsUnsigned) {
  const struct {
    const char* what;
    std::vector<Record> in;
    std::vector<std::string> keys;
  } cases[] = {
      {"equal ts keep their order, the earlier of a pair stays",
       {record("x", "s", "1", 5), record("y", "s", "2", 5), record("z", "s", "1", 5)}, {"x", "y"}},
      {"the pair with the larger ts wins wherever it stands",
       {record("old", "s", "1", 1), record("other", "s", "2", 3), record("new", "s", "1", 9)}, {"new", "other"}},
      {"the largest u64 sorts first", {record("small", "s", "1", 1), record("huge", "s", "2", ~0ull)},
       {"huge", "small"}},
      {"same id under other sources are distinct titles",
       {record("a", "s1", "1", 2), record("b", "s2", "1", 1)}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    // normalize_history works in place and the case table is const, hence the copy.
    std::vector<Record> history = c.in;
    normalize_history(history);
    std::vector<std::string> keys;
    for (const Record& r : history) keys.push_back(r.key);
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

}  // namespace
}  // namespace kq::store
