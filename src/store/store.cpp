/*
 * Holds the state in memory and keeps the file in step with it. open_store loads and tidies the
 * state at start-up; after that commit_state changes it by copying, editing, saving and swapping
 * under `lock_`. A load failure other than a missing file sets the guard text, which makes
 * commit_state refuse changes. Separate mutexes protect the state, the guard text and the hooks,
 * and the methods here take them one at a time.
 */
#include "store/store.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/atomic_write.h"
#include "platform/dirs.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "store/state_json.h"

namespace kq::store {
namespace {

// Far above any real state; a larger file is treated as unreadable (and so guarded, never overwritten).
constexpr std::uint64_t kMaxStateBytes = 64u << 20;

// For state.json and process 1234 this gives "state.1234.tmp"; the id keeps two running instances
// from writing the same temporary file.
std::string temp_file_name(const std::filesystem::path& state_file) {
  return state_file.stem().string() + "." + std::to_string(platform::process_id()) + ".tmp";
}

// The process id in a temporary name of temp_file_name's form ("{stem}.{digits}.tmp"), else nothing.
std::optional<std::uint32_t> temp_file_pid(std::string_view name, std::string_view stem) {
  constexpr std::string_view kTail = ".tmp";
  // The length test comes before the index and demands at least one character between the dots:
  // "state.tmp" has 9 characters, not more than 5 + 1 + 4, and is turned away.
  if (!name.starts_with(stem) || !name.ends_with(kTail) || name.size() <= stem.size() + 1 + kTail.size() ||
      name[stem.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - kTail.size());
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole middle part must be a number that fits 32 bits, so "state.12a.tmp" is not taken for
  // a temporary file.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

}  // namespace

StateStore::StateStore(std::filesystem::path state_file) : path_(std::move(state_file)) {}

AppState StateStore::load_state() {
  Result<std::string> bytes = platform::read_whole_file(path_, kMaxStateBytes);
  if (!bytes) {
    // A missing file is an ordinary first start: no guard is set, and a later save can create it.
    if (!platform::is_not_found(bytes.error())) {
      set_storage_error(std::string(kReadFailedPrefix) + bytes.message());
    }
    return default_state();
  }
  Result<AppState> parsed = parse_state(*bytes);
  if (!parsed) {
    set_storage_error(std::string(kUnparsableState));
    return default_state();
  }
  return std::move(parsed).value();
}

void StateStore::set_state(AppState state) {
  std::lock_guard held(lock_);
  state_ = std::move(state);
}

void StateStore::ensure_data_dir() const { (void)platform::create_dirs(path_.parent_path()); }

void StateStore::remove_stale_temp_files() const {
  // A bare file name has an empty parent path, so the current folder is listed instead.
  const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";
  Result<std::vector<platform::DirEntry>> entries = platform::list_dir(folder);
  if (!entries) return;
  const std::string stem = path_.stem().string();
  for (const platform::DirEntry& entry : *entries) {
    if (entry.info.type == platform::EntryType::directory) continue;
    const std::optional<std::uint32_t> pid = temp_file_pid(entry.name, stem);
    // Because this process's own id matches too, the clean-up must not run while a save is under
    // way here; it would remove the file being written.
    if (pid && (*pid == platform::process_id() || !platform::process_exists(*pid))) {
      (void)::unlink((folder / entry.name).c_str());
    }
  }
}

void StateStore::set_storage_error(std::string text) {
  std::lock_guard held(guard_lock_);
  if (!storage_error_) storage_error_ = std::move(text);
}

std::optional<std::string> StateStore::read_storage_error() const {
  std::lock_guard held(guard_lock_);
  return storage_error_;
}

AppState StateStore::snapshot_state() const {
  std::lock_guard held(lock_);
  return state_;
}

std::vector<Source> StateStore::enabled_sources(std::optional<std::string_view> name) const {
  std::lock_guard held(lock_);
  std::vector<Source> out;
  for (const Source& s : state_.sources) {
    if (s.enabled && (!name || s.name == *name)) out.push_back(s);
  }
  return out;
}

Status StateStore::save_state(const AppState& state) const {
  return platform::replace_file_atomically(path_, temp_file_name(path_), write_state(state));
}

Status StateStore::commit_state(const Change& change) {
  if (std::optional<std::string> guard = read_storage_error()) return make_error(std::move(*guard));
  FollowUp follow_up;
  {
    // Held through the file write as well, so changes reach the disk in the order they are made
    // and two saves cannot share the temporary name. `change` must not call a method that takes
    // this lock: std::mutex is not recursive.
    std::lock_guard held(lock_);
    AppState copy = state_;
    if (Status changed = change(copy, follow_up); !changed) return changed;
    if (Status saved = save_state(copy); !saved) {
      return make_error(std::string(kSaveFailedPrefix) + saved.message(), saved.error().code);
    }
    // Swapped in only after the save, so a failed write leaves memory at the previous state.
    state_ = std::move(copy);
  }
  // Outside the locked block, so that a hook may read the store without deadlock.
  run_follow_up(follow_up);
  return {};
}

void StateStore::read_locked(const std::function<void(const AppState&)>& read) const {
  std::lock_guard held(lock_);
  // The callback must not call back into methods that take `lock_`, nor keep the reference after
  // it returns.
  read(state_);
}

void StateStore::set_hooks(FollowUpHooks hooks) {
  std::lock_guard held(hooks_lock_);
  hooks_ = std::move(hooks);
}

void StateStore::run_follow_up(const FollowUp& follow_up) {
  FollowUpHooks hooks;
  {
    std::lock_guard held(hooks_lock_);
    // Copied so that the hooks run without `hooks_lock_`, and a slow one does not hold up
    // set_hooks.
    hooks = hooks_;
  }
  if (follow_up.apply_block_classes && hooks.apply_block_classes) {
    hooks.apply_block_classes(*follow_up.apply_block_classes);
  }
  if (follow_up.clear_caches && hooks.clear_caches) hooks.clear_caches();
}

std::filesystem::path default_state_path() {
  static const std::filesystem::path path =
      platform::app_dir(platform::BaseFallback::current_folder) / "state.json";
  return path;
}

StateStore& process_store() {
  // The language initialises a local static once, even when several threads make the first call
  // together.
  static StateStore store(default_state_path());
  return store;
}

// Goes on with the default state when loading fails, so reading works while the guard refuses
// changes. The tidied history reaches the file only with the next successful commit.
void open_store(StateStore& store) {
  AppState state = store.load_state();
  normalize_history(state.history);
  store.set_state(std::move(state));
  store.ensure_data_dir();
  store.remove_stale_temp_files();
}

}  // namespace kq::store
