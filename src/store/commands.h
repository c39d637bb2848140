#pragma once
// The state commands as plain functions. Each changing command answers success (null to the page) or a
// message text; its own argument checks run before the overwrite guard.
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/model.h"
#include "store/store.h"

namespace kq::store {

inline constexpr std::string_view kBadVolume = "无效音量";
inline constexpr std::string_view kBadFontScale = "字体缩放应在 0.8 到 1.5 之间";
inline constexpr std::string_view kBadAutoNextDelay = "连播等待时间应在 0 到 600 秒之间";
inline constexpr std::string_view kBadProgress = "无效的播放进度";

// get_state: the state as its compact JSON text (taken from a snapshot, written after the unlock).
std::string get_state(const StateStore& store);
// storage_error: the guard text, or nothing.
std::optional<std::string> storage_error(const StateStore& store);

Status set_volume(StateStore& store, double volume);
Status set_auto_next(StateStore& store, bool enabled);
Status set_settings(StateStore& store, const Settings& s);
Status add_favorite(StateStore& store, const Record& r);
Status del_favorite(StateStore& store, std::string_view key);
Status add_history(StateStore& store, const Record& r);
Status clear_history(StateStore& store);
Status update_progress(StateStore& store, std::string_view key, double progress);
Status del_history(StateStore& store, std::string_view key);
Status set_parses(StateStore& store, const std::vector<ParseApi>& parses);
Status set_sources(StateStore& store, std::vector<Source> sources);
Status reorder_sources(StateStore& store, const std::vector<std::string>& order);

}  // namespace kq::store
