#pragma once
// Marks on sources that answered that they do not support search; a mark counts for 300 s.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/cache_key.h"
#include "platform/clock.h"
#include "store/model.h"

namespace kq::cache {

inline constexpr std::uint64_t kSearchMarkLifetimeMs = 300'000;

class SearchMarks {
 public:
  explicit SearchMarks(const platform::MonotonicClock& clock) : clock_(clock) {}
  SearchMarks(const SearchMarks&) = delete;
  SearchMarks& operator=(const SearchMarks&) = delete;

  // Sets or refreshes the source's mark to now.
  void mark(const store::Source& source);
  // Drops every mark that is 300 s old or older, then names the given sources that are enabled and
  // marked, in their order.
  std::vector<std::string> marked_enabled(const std::vector<store::Source>& sources);
  void clear();

 private:
  const platform::MonotonicClock& clock_;
  std::mutex mutex_;
  std::unordered_map<SourceKey, std::uint64_t, SourceKeyHash> marked_at_ms_;
};

// The process-wide marks, on memory_clock().
SearchMarks& SEARCH_UNSUPPORTED();

void mark_search_unsupported(const store::Source& source);
std::vector<std::string> search_unsupported_sources(const std::vector<store::Source>& sources);

}  // namespace kq::cache
