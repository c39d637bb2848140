#pragma once
// The one state of the process: loaded from state.json at start-up, kept behind the store lock, written
// back whole and atomically after every change, and guarded so that a file that could not be read is
// never overwritten.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/model.h"

namespace kq::store {

// Guard texts. The read failure carries the system's error text after the colon.
inline constexpr std::string_view kReadFailedPrefix = "读取失败，已禁止覆盖：";
inline constexpr std::string_view kUnparsableState =
    "配置文件无法解析，已禁止覆盖。请先备份并修复 state.json";
// Prefix of the answer when a save fails; the I/O error's text follows.
inline constexpr std::string_view kSaveFailedPrefix = "无法保存个人数据：";

// Calls into later subsystems after a successful change, made only after the store lock is released.
// Start-up installs the real ones; until then they do nothing.
struct FollowUpHooks {
  std::function<void()> clear_caches;
  std::function<void(const Settings&)> apply_block_classes;
};

// What a committed change asks for once it has been saved and the lock released.
struct FollowUp {
  bool clear_caches = false;
  std::optional<Settings> apply_block_classes;  // called before clear_caches
};

// The state store. The process has one (process_store()); tests make their own on a temporary path.
class StateStore {
 public:
  explicit StateStore(std::filesystem::path state_file);
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::filesystem::path& state_path() const { return path_; }

  // Reads and parses state.json. A missing file gives the default state; any other failure sets the
  // guard and gives the default state. Does not touch the stored state.
  AppState load_state();
  // Replaces the stored state (start-up sets it once, after normalize_history).
  void set_state(AppState state);
  // Creates the folder of state.json with its parents (for the owner only); a failure is ignored.
  void ensure_data_dir() const;
  // Removes the temporary files that runs killed during a save left beside state.json: each
  // "state.{pid}.tmp" whose process no longer exists, or whose id is this process's own (it has not
  // saved yet). The file of a running process (another instance, saving) stays. Failures are ignored.
  void remove_stale_temp_files() const;

  // Sets the guard unless it is already set: the first text wins.
  void set_storage_error(std::string text);
  std::optional<std::string> read_storage_error() const;

  // Deep copies, taken under the store lock.
  AppState snapshot_state() const;
  // Enabled sources in list order; with a name, only those whose name equals it byte for byte.
  std::vector<Source> enabled_sources(std::optional<std::string_view> name = std::nullopt) const;

  // Writes the state atomically through "state.{pid}.tmp" beside the file, the file for the owner only
  // (mode 0600); creates no folder.
  Status save_state(const AppState& state) const;

  // The copy-on-write protocol of every changing command, from the guard on (the command's own argument
  // checks come first, in the caller): the guard, the lock, a deep copy, `change` on the copy (its
  // failure answers unchanged), the save ("无法保存个人数据：{}" on failure), the swap, the unlock, then
  // the follow-up calls that `change` asked for.
  using Change = std::function<Status(AppState& copy, FollowUp& follow_up)>;
  Status commit_state(const Change& change);

  // Runs `read` on the stored state under the store lock (for readers that must see one consistent
  // state without copying it whole, such as the TVBox export).
  void read_locked(const std::function<void(const AppState&)>& read) const;

  // The registration point for the follow-up calls (clear_caches of the catalogue caches,
  // apply_block_classes of the class-name filter); start-up sets it once. Empty functions are skipped.
  void set_hooks(FollowUpHooks hooks);

 private:
  void run_follow_up(const FollowUp& follow_up);

  std::filesystem::path path_;
  mutable std::mutex lock_;
  AppState state_;
  mutable std::mutex guard_lock_;
  std::optional<std::string> storage_error_;
  std::mutex hooks_lock_;
  FollowUpHooks hooks_;
};

// The state file of the process: KorvidQeld/state.json under the data folder (the current folder
// when the environment names none). Computed once.
std::filesystem::path default_state_path();

// The process-wide store on default_state_path(), created on first use with the default state.
StateStore& process_store();

// Start-up steps that touch the state: load_state, normalize_history, set_state, ensure_data_dir,
// remove_stale_temp_files.
void open_store(StateStore& store);

}  // namespace kq::store
