/*
 * Two mutex-guarded maps keyed by SourceKey remember what was learnt about each source. Lookups
 * return copies, so no reference into a map outlives its lock, and a later store or clear cannot
 * invalidate a caller's result.
 */
#include "cache/class_memory.h"

#include <utility>

namespace kq::cache {

std::optional<std::string> ClassKeyMemory::lookup(const SourceKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void ClassKeyMemory::store(SourceKey key, std::string class_key) {
  std::lock_guard lock(mutex_);
  keys_.insert_or_assign(std::move(key), std::move(class_key));
}

void ClassKeyMemory::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

void ClassItemsMemory::record(const store::Source& source, std::string class_id, bool has_items) {
  if (class_id.empty()) return;
  SourceKey key = source_key(source);
  std::lock_guard lock(mutex_);
  // operator[] creates the inner map on the source's first record; the empty id is refused
  // earlier, so it leaves no empty map behind.
  items_[std::move(key)].insert_or_assign(std::move(class_id), has_items);
}

ClassItems ClassItemsMemory::records_of(const SourceKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return {};
  return it->second;
}

void ClassItemsMemory::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

ClassKeyMemory& CLASS_KEY_CACHE() {
  static ClassKeyMemory memory;
  return memory;
}

ClassItemsMemory& CLASS_ITEMS_CACHE() {
  static ClassItemsMemory memory;
  return memory;
}

}  // namespace kq::cache
