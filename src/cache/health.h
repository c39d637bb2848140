#pragma once
// Per-source health: success and failure counts, the last failure text, and the trip that keeps a
// source that failed three times in a row out of the lists for 300 s.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace kq::cache {

inline constexpr std::uint64_t kTripWindowMs = 300'000;
// Failures in a row after which a source trips (the third one trips it).
inline constexpr std::uint32_t kTripAfterFailures = 3;

struct HealthEntry {
  std::string last_error;                  // at most 120 characters; empty after a success
  std::optional<std::uint64_t> tripped_at; // monotonic ms of the last trip stamp
  std::uint64_t ok = 0;
  std::uint64_t fail = 0;
  std::int64_t last_ms = 0;                // of the last success; -1 after a failure
  std::uint32_t consecutive = 0;           // failures since the last success, without throttled or search ones
  friend bool operator==(const HealthEntry&, const HealthEntry&) = default;
};

// One row of the source_health reply.
struct SourceHealth {
  std::string name;
  std::uint64_t ok = 0;
  std::uint64_t fail = 0;
  std::int64_t last_ms = 0;
  bool tripped = false;
  std::string last_error;
  friend bool operator==(const SourceHealth&, const SourceHealth&) = default;
};

// The failure text of a catalogue request that an HTTP answer with status 429 ended: "HTTP 429" alone
// or as one of the route failures joined with "；". Other texts holding the digits (a parse error at
// "column 429", a port) are ordinary failures.
bool is_throttled_failure(std::string_view message);

class HealthBook {
 public:
  explicit HealthBook(const platform::MonotonicClock& clock) : clock_(clock) {}
  HealthBook(const HealthBook&) = delete;
  HealthBook& operator=(const HealthBook&) = delete;

  void record_success(std::string_view name, std::int64_t ms);
  // A throttled failure (is_throttled_failure) counts in `fail` but not towards a trip.
  void record_failure(std::string_view name, std::string_view message);
  // Stores "搜索：{message}"; never counts towards a trip.
  void record_search_failure(std::string_view name, std::string_view message);
  // False while the source is tripped; ends a trip that is 300 s old or older.
  bool trip_gate(std::string_view name);
  // Every entry as a row, sorted by name byte for byte.
  std::vector<SourceHealth> rows() const;
  std::optional<HealthEntry> entry(std::string_view name) const;
  void clear();

 private:
  bool trip_running(const HealthEntry& e, std::uint64_t now) const;

  const platform::MonotonicClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, HealthEntry, std::less<>> entries_;
};

// The process-wide health records, on memory_clock().
HealthBook& SOURCE_HEALTH();

void record_source_success(std::string_view name, std::int64_t ms);
void record_source_failure(std::string_view name, std::string_view message);
void record_search_failure(std::string_view name, std::string_view message);
bool trip_gate(std::string_view name);

// Body of the source_health command: the rows of SOURCE_HEALTH as a compact JSON array of objects
// {name, ok, fail, last_ms, tripped, last_error}.
std::vector<SourceHealth> source_health();
std::string source_health_json();

}  // namespace kq::cache
