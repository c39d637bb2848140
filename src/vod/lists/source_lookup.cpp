/*
 * Scans the sources in list order and returns a copy, so the result does not depend on the state
 * it came from.
 */
#include "vod/lists/source_lookup.h"

#include <algorithm>

namespace kq::vod {

std::optional<store::Source> find_enabled_source(const store::AppState& state, std::string_view name) {
  auto it = std::find_if(state.sources.begin(), state.sources.end(),
                         [name](const store::Source& s) { return s.enabled && s.name == name; });
  if (it == state.sources.end()) return std::nullopt;
  return *it;
}

}  // namespace kq::vod
