/*
 * Remembers when each source was marked and reports the marked ones among the sources passed in.
 * Expired marks are removed during that report, not by a timer.
 */
#include "cache/search_marks.h"

#include <iterator>

#include "cache/memory_clock.h"

namespace kq::cache {

void SearchMarks::mark(const store::Source& source) {
  const std::uint64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  marked_at_ms_.insert_or_assign(source_key(source), now);
}

std::vector<std::string> SearchMarks::marked_enabled(const std::vector<store::Source>& sources) {
  const std::uint64_t now = clock_.now_ms();
  std::vector<std::string> names;
  std::lock_guard lock(mutex_);
  std::erase_if(marked_at_ms_, [now](const auto& kv) {
    // The first test avoids unsigned wrap when a mark is newer than this reading, taken before the
    // lock. A mark set at 1'000 goes from 301'000 on.
    return now >= kv.second && now - kv.second >= kSearchMarkLifetimeMs;
  });
  // Matching uses name, api and format, so a source whose address was edited no longer counts as
  // marked.
  for (const store::Source& s : sources)
    if (s.enabled && marked_at_ms_.contains(source_key(s))) names.push_back(s.name);
  return names;
}

void SearchMarks::clear() {
  std::lock_guard lock(mutex_);
  marked_at_ms_.clear();
}

SearchMarks& SEARCH_UNSUPPORTED() {
  static SearchMarks marks(memory_clock());
  return marks;
}

void mark_search_unsupported(const store::Source& source) { SEARCH_UNSUPPORTED().mark(source); }

std::vector<std::string> search_unsupported_sources(const std::vector<store::Source>& sources) {
  return SEARCH_UNSUPPORTED().marked_enabled(sources);
}

}  // namespace kq::cache
