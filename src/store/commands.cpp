/*
 * Turns each page command into one edit of the stored state. A changing command checks its plain
 * arguments, then hands a lambda to StateStore::commit_state, which runs it on a copy, saves that
 * copy and only then swaps it in, so a refused or unsaved edit leaves the stored state as it was.
 * Edits that cannot fail go through commit_simple; the commands that ask for follow-up calls use
 * commit_state directly. The lambdas finish before commit_state returns, which is why they may
 * capture arguments by reference.
 */
#include "store/commands.h"

#include <algorithm>
#include <utility>

#include "store/source_rules.h"
#include "store/state_json.h"

namespace kq::store {
namespace {

// Both ends are accepted; NaN fails both comparisons and is refused.
bool is_fraction(double v) { return v >= 0.0 && v <= 1.0; }

Status refuse(std::string_view text) { return make_error(std::string(text)); }

// A change that cannot fail and asks for no follow-up.
template <class F>
Status commit_simple(StateStore& store, F&& edit) {
  return store.commit_state([&](AppState& copy, FollowUp&) -> Status {
    edit(copy);
    return {};
  });
}

// Removes each record with the key; an absent key changes nothing and still counts as success for
// the callers.
void remove_by_key(std::vector<Record>& records, std::string_view key) {
  std::erase_if(records, [&](const Record& r) { return r.key == key; });
}

// A new entry for a title already in history replaces it; the same entry reporting no progress keeps
// the progress already stored.
void put_history(std::vector<Record>& history, Record r) {
  // The match ignores `key`, so an entry with another key but the same source and id is replaced
  // too.
  const auto same_title = std::find_if(history.begin(), history.end(), [&](const Record& o) {
    return o.source == r.source && o.id == r.id;
  });
  if (same_title != history.end()) {
    // Must run before the erase, which invalidates `same_title`. With 0.4 stored, the same key at
    // 0 keeps 0.4, while a different key at 0 starts from 0.
    if (same_title->key == r.key && r.progress == 0.0) r.progress = same_title->progress;
    history.erase(same_title);
  }
  history.insert(history.begin(), std::move(r));
  // The new entry sits in front, so the cut drops the last one: 200 entries plus a new title make
  // 201.
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
}

}  // namespace

std::string get_state(const StateStore& store) { return write_state(store.snapshot_state()); }

std::optional<std::string> storage_error(const StateStore& store) { return store.read_storage_error(); }

Status set_volume(StateStore& store, double volume) {
  if (!is_fraction(volume)) return refuse(kBadVolume);
  return commit_simple(store, [&](AppState& s) { s.settings.volume = volume; });
}

Status set_auto_next(StateStore& store, bool enabled) {
  return commit_simple(store, [&](AppState& s) { s.settings.auto_next = enabled; });
}

Status set_settings(StateStore& store, const Settings& settings) {
  // Negating the accepted range also refuses NaN, which a test for "below 0.8 or above 1.5" would
  // let through.
  if (!(settings.font_scale >= 0.8 && settings.font_scale <= 1.5)) return refuse(kBadFontScale);
  // The delay is unsigned, so only the upper bound needs a check.
  if (settings.auto_next_delay > 600) return refuse(kBadAutoNextDelay);
  return store.commit_state([&](AppState& copy, FollowUp& follow_up) -> Status {
    copy.settings = settings;
    // Only recorded here: the hook runs after the save, so it never receives settings that failed
    // to be stored.
    follow_up.apply_block_classes = settings;
    follow_up.clear_caches = true;
    return {};
  });
}

Status add_favorite(StateStore& store, const Record& r) {
  return commit_simple(store, [&](AppState& s) {
    const bool present = std::any_of(s.favorites.begin(), s.favorites.end(),
                                     [&](const Record& f) { return f.key == r.key; });
    // A key already present keeps its old record and its place in the list.
    if (!present) s.favorites.insert(s.favorites.begin(), r);
  });
}

Status del_favorite(StateStore& store, std::string_view key) {
  return commit_simple(store, [&](AppState& s) { remove_by_key(s.favorites, key); });
}

Status add_history(StateStore& store, const Record& r) {
  if (!is_fraction(r.progress)) return refuse(kBadProgress);
  return commit_simple(store, [&](AppState& s) {
    // With history switched off the command still succeeds, and the unchanged state is saved
    // again.
    if (s.settings.history) put_history(s.history, r);
  });
}

Status clear_history(StateStore& store) {
  return commit_simple(store, [](AppState& s) { s.history.clear(); });
}

Status update_progress(StateStore& store, std::string_view key, double progress) {
  if (!is_fraction(progress)) return refuse(kBadProgress);
  return commit_simple(store, [&](AppState& s) {
    if (!s.settings.history) return;
    const auto it = std::find_if(s.history.begin(), s.history.end(),
                                 [&](const Record& r) { return r.key == key; });
    // An unknown key is no error. A known one keeps its place and its `ts`; only the progress
    // changes.
    if (it != s.history.end()) it->progress = progress;
  });
}

Status del_history(StateStore& store, std::string_view key) {
  return commit_simple(store, [&](AppState& s) { remove_by_key(s.history, key); });
}

Status set_parses(StateStore& store, const std::vector<ParseApi>& parses) {
  return commit_simple(store, [&](AppState& s) { s.parses = parses; });
}

Status set_sources(StateStore& store, std::vector<Source> sources) {
  renumber_weights(sources);
  return store.commit_state([&](AppState& copy, FollowUp& follow_up) -> Status {
    // Checked inside the commit, under the store lock, so favourites and history cannot change
    // between the check and the swap. It must also precede the move, which empties `sources`.
    if (Status checked = check_source_list(sources, copy); !checked) return checked;
    copy.sources = std::move(sources);
    follow_up.clear_caches = true;
    return {};
  });
}

Status reorder_sources(StateStore& store, const std::vector<std::string>& order) {
  return store.commit_state([&](AppState& copy, FollowUp& follow_up) -> Status {
    reorder_source_list(copy.sources, order);
    follow_up.clear_caches = true;
    return {};
  });
}

}  // namespace kq::store
