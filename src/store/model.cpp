/*
 * Converts source formats to and from their names, and tidies a loaded history so that put_history
 * can keep adding to the front of an ordered list.
 */
#include "store/model.h"

#include <algorithm>
#include <set>
#include <utility>

namespace kq::store {

std::string_view format_name(SourceFormat format) {
  switch (format) {
    case SourceFormat::json: return "json";
    case SourceFormat::xml: return "xml";
    // Leaves the switch for the shared return of "auto" below.
    case SourceFormat::auto_: break;
  }
  return "auto";
}

std::optional<SourceFormat> format_from_name(std::string_view name) {
  if (name == "auto") return SourceFormat::auto_;
  if (name == "JSON" || name == "json") return SourceFormat::json;
  if (name == "XML" || name == "xml") return SourceFormat::xml;
  return std::nullopt;
}

AppState default_state() { return AppState{}; }

void normalize_history(std::vector<Record>& history) {
  // Newest must come first, because the loop keeps the first record it meets for each title.
  std::stable_sort(history.begin(), history.end(),
                   [](const Record& a, const Record& b) { return a.ts > b.ts; });
  // Owned copies: the records themselves move into `kept`.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<Record> kept;
  kept.reserve(std::min(history.size(), kHistoryLimit));
  for (Record& r : history) {
    // Counts kept records, not those read, so skipped duplicates use up no room.
    if (kept.size() == kHistoryLimit) break;
    if (!seen.emplace(r.source, r.id).second) continue;
    kept.push_back(std::move(r));
  }
  history = std::move(kept);
}

}  // namespace kq::store
