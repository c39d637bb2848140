/*
 * Tracks how each named source fares and decides whether it may be asked. Successes and failures
 * update one entry per name under the book's mutex; three countable failures in a row stamp a
 * trip, and trip_gate refuses the source until the window has passed or a success clears the
 * stamp. rows() reports the same entries without changing them, and the free functions at the end
 * apply all this to one process-wide book.
 */
#include "cache/health.h"

#include <utility>

#include "cache/memory_clock.h"
#include "cache/text_cut.h"
#include "json/record.h"
#include "json/write.h"

template <>
struct kq::json::Shape<kq::cache::SourceHealth> {
  using H = kq::cache::SourceHealth;
  static constexpr const char* name = "SourceHealth";
  static constexpr auto members = std::make_tuple(member("name", &H::name), member("ok", &H::ok),
                                                  member("fail", &H::fail), member("last_ms", &H::last_ms),
                                                  member("tripped", &H::tripped),
                                                  member("last_error", &H::last_error));
};

namespace kq::cache {
namespace {

constexpr std::string_view kThrottled = "HTTP 429";
constexpr std::string_view kRouteSeparator = "；";
constexpr std::string_view kSearchPrefix = "搜索：";

// The caller must hold the book's mutex for as long as it uses the returned reference, because
// clear() destroys the entries. The transparent comparator lets find() take the view directly, so
// a string is built only for a new name.
HealthEntry& entry_for(std::map<std::string, HealthEntry, std::less<>>& entries, std::string_view name) {
  auto it = entries.find(name);
  if (it == entries.end()) it = entries.emplace(std::string(name), HealthEntry{}).first;
  return it->second;
}

void count_failure(HealthEntry& e, std::string last_error) {
  e.fail += 1;
  e.last_ms = -1;
  e.last_error = std::move(last_error);
}

}  // namespace

// Compares whole parts between separators: "timeout；HTTP 429" matches at its second part, "HTTP
// 4290" does not. For the last part `end` is npos, so substr takes the rest and it is still
// compared before the loop gives up.
bool is_throttled_failure(std::string_view message) {
  for (;;) {
    const auto end = message.find(kRouteSeparator);
    if (message.substr(0, end) == kThrottled) return true;
    if (end == std::string_view::npos) return false;
    message.remove_prefix(end + kRouteSeparator.size());
  }
}

bool HealthBook::trip_running(const HealthEntry& e, std::uint64_t now) const {
  // Callers read the clock before locking, so another thread may have stamped a later time. With a
  // stamp of 1000 and now 990 the unsigned difference would wrap and end the trip at once; the
  // first test keeps it running.
  return e.tripped_at && (now < *e.tripped_at || now - *e.tripped_at < kTripWindowMs);
}

void HealthBook::record_success(std::string_view name, std::int64_t ms) {
  std::lock_guard lock(mutex_);
  HealthEntry& e = entry_for(entries_, name);
  e.ok += 1;
  e.consecutive = 0;
  e.last_ms = ms;
  e.tripped_at.reset();
  e.last_error.clear();
}

void HealthBook::record_failure(std::string_view name, std::string_view message) {
  // Judged on the full message, before the cut, so a throttled part beyond the kept characters
  // still counts as throttled.
  const bool throttled = is_throttled_failure(message);
  std::string cut = take_chars(message, kMessageChars);
  const std::uint64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  HealthEntry& e = entry_for(entries_, name);
  count_failure(e, std::move(cut));
  if (throttled) return;
  e.consecutive += 1;
  // Each further failure moves the stamp: tripped at 0 s and failing again at 100 s, the source
  // stays out until 400 s.
  if (e.consecutive >= kTripAfterFailures) e.tripped_at = now;
}

void HealthBook::record_search_failure(std::string_view name, std::string_view message) {
  std::string text(kSearchPrefix);
  text += take_chars(message, kMessageChars);
  std::lock_guard lock(mutex_);
  count_failure(entry_for(entries_, name), std::move(text));
}

bool HealthBook::trip_gate(std::string_view name) {
  const std::uint64_t now = clock_.now_ms();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.tripped_at) return true;
  if (trip_running(it->second, now)) return false;
  it->second.tripped_at.reset();
  // Without this reset the count would still be at least three, and a single new failure would
  // trip the source again. An unknown source passes the gate above.
  it->second.consecutive = 0;
  return true;
}

std::vector<SourceHealth> HealthBook::rows() const {
  const std::uint64_t now = clock_.now_ms();
  std::vector<SourceHealth> rows;
  std::lock_guard lock(mutex_);
  rows.reserve(entries_.size());
  // The map is ordered by name byte for byte already.
  for (const auto& [name, e] : entries_)
    rows.push_back({name, e.ok, e.fail, e.last_ms, trip_running(e, now), e.last_error});
  return rows;
}

std::optional<HealthEntry> HealthBook::entry(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HealthBook::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

HealthBook& SOURCE_HEALTH() {
  static HealthBook book(memory_clock());
  return book;
}

void record_source_success(std::string_view name, std::int64_t ms) { SOURCE_HEALTH().record_success(name, ms); }
void record_source_failure(std::string_view name, std::string_view message) {
  SOURCE_HEALTH().record_failure(name, message);
}
void record_search_failure(std::string_view name, std::string_view message) {
  SOURCE_HEALTH().record_search_failure(name, message);
}
bool trip_gate(std::string_view name) { return SOURCE_HEALTH().trip_gate(name); }

std::vector<SourceHealth> source_health() { return SOURCE_HEALTH().rows(); }

std::string source_health_json() {
  json::Array rows;
  // source_health() returns copies, so the book is already unlocked while the JSON is built.
  for (const SourceHealth& row : source_health()) rows.push_back(json::to_value(row));
  return json::write_compact(json::Value(std::move(rows)));
}

}  // namespace kq::cache
