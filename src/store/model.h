#pragma once
// The user's persistent data: plain value records with deep copy. A favourite or history entry names its
// source by the source's `name`, never by pointer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::store {

// How a source's replies are read. `auto_` decides per reply between JSON and XML.
enum class SourceFormat { auto_, json, xml };

// "auto", "json" or "xml".
std::string_view format_name(SourceFormat format);
// Reads one of "auto", "JSON", "json", "XML", "xml" (exact case); nothing for any other text.
std::optional<SourceFormat> format_from_name(std::string_view name);

struct Source {
  std::string name;  // unique identifier within the list (enforced by set_sources)
  std::string api;   // the collection API's address as the user typed it
  SourceFormat format = SourceFormat::auto_;
  bool enabled = false;
  std::string label;
  std::string group;
  std::int32_t weight = 0;
  friend bool operator==(const Source&, const Source&) = default;
};

// One favourite or one history entry.
struct Record {
  std::string key;
  std::string source;
  std::string id;
  std::string name;
  std::string pic;
  std::string remarks;
  std::string line;
  double progress = 0.0;
  std::uint64_t ts = 0;  // milliseconds since the Unix epoch, set by the page
  friend bool operator==(const Record&, const Record&) = default;
};

// The preferences; the initial values are those of the default state.
struct Settings {
  double speed = 1.0;
  bool danmu = true;
  bool ad_filter = true;
  bool history = true;
  bool auto_next = true;
  std::uint16_t auto_next_delay = 5;
  bool tv_mode = false;
  double font_scale = 1.0;
  std::vector<std::string> block_classes{"广告"};
  double volume = 1.0;
  bool update_auto = true;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct ParseApi {
  std::string name;
  std::string template_;  // the request address with the placeholder "{url}"
  bool enabled = false;
  std::int32_t weight = 0;  // try order, ascending; never renumbered here
  friend bool operator==(const ParseApi&, const ParseApi&) = default;
};

struct AppState {
  std::vector<Source> sources;
  std::vector<Record> favorites;  // newest first
  std::vector<Record> history;    // newest first
  Settings settings;
  std::vector<ParseApi> parses;
  friend bool operator==(const AppState&, const AppState&) = default;
};

// Empty lists and the default preferences.
AppState default_state();

// The longest history kept after start-up and after every add_history.
inline constexpr std::size_t kHistoryLimit = 200;

// Sorts newest first by `ts` (stable), keeps only the first record of each (source, id) pair, and cuts
// the list to kHistoryLimit records.
void normalize_history(std::vector<Record>& history);

}  // namespace kq::store
