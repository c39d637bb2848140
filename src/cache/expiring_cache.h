#pragma once
// A bounded map from text keys to values with a fixed lifetime per entry, behind its own lock that is
// held only for one lookup with its copy, one eviction with its insert, or one emptying.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/clock.h"

namespace kq::cache {

template <class V>
class ExpiringCache {
 public:
  ExpiringCache(std::size_t capacity, std::uint64_t lifetime_ms, const platform::MonotonicClock& clock)
      : capacity_(capacity), lifetime_ms_(lifetime_ms), clock_(clock) {}
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // A copy of the value while the entry lives; an entry found expired is removed.
  std::optional<V> get(const std::string& key) {
    const std::uint64_t now = clock_.now_ms();
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now < it->second.expires_ms) return it->second.value;
    entries_.erase(it);
    return std::nullopt;
  }

  // Inserts or replaces with a fresh lifetime. A full cache first drops its expired entries, then, if
  // still full, the one entry that expires first, so it never holds more than its capacity.
  void put(std::string key, V value) {
    const std::uint64_t now = clock_.now_ms();
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_) evict(now);
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), now + lifetime_ms_});
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  std::size_t capacity() const { return capacity_; }
  std::uint64_t lifetime_ms() const { return lifetime_ms_; }

 private:
  struct Entry {
    V value;
    std::uint64_t expires_ms;
  };

  void evict(std::uint64_t now) {
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_ms <= now; });
    if (entries_.size() < capacity_ || entries_.empty()) return;
    auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_ms < b.second.expires_ms;
    });
    entries_.erase(first);
  }

  const std::size_t capacity_;
  const std::uint64_t lifetime_ms_;
  const platform::MonotonicClock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kq::cache
