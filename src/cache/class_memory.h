#pragma once
// The two per-source class memories: the chosen class query key, and per class whether its first page
// had items. Entries never expire; clear_caches empties both.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cache/cache_key.h"
#include "store/model.h"

namespace kq::cache {

// Class id text → the class's first page had at least one item.
using ClassItems = std::unordered_map<std::string, bool>;

class ClassKeyMemory {
 public:
  std::optional<std::string> lookup(const SourceKey& key) const;
  void store(SourceKey key, std::string class_key);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<SourceKey, std::string, SourceKeyHash> keys_;
};

class ClassItemsMemory {
 public:
  // Nothing when the class id text is empty; otherwise inserts or replaces the class's record.
  void record(const store::Source& source, std::string class_id, bool has_items);
  // A copy of the source's records; empty when it has none.
  ClassItems records_of(const SourceKey& key) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<SourceKey, ClassItems, SourceKeyHash> items_;
};

ClassKeyMemory& CLASS_KEY_CACHE();
ClassItemsMemory& CLASS_ITEMS_CACHE();

}  // namespace kq::cache
