/*
 * Creates the two process-wide caches on first use and forwards the free get and put functions to
 * them.
 */
#include "cache/catalogue_caches.h"

#include <utility>

#include "cache/memory_clock.h"

namespace kq::cache {

ListCache& LIST_CACHE() {
  // The local static is initialised once even when threads race here. The clock it refers to
  // finishes construction first, so it is destroyed after the cache.
  static ListCache cache(kListCacheCapacity, kListCacheLifetimeMs, memory_clock());
  return cache;
}

DetailCache& DETAIL_CACHE() {
  static DetailCache cache(kDetailCacheCapacity, kDetailCacheLifetimeMs, memory_clock());
  return cache;
}

std::optional<std::vector<vod::VodView>> list_cache_get(const std::string& key) { return LIST_CACHE().get(key); }

void list_cache_put(std::string key, std::vector<vod::VodView> list) {
  LIST_CACHE().put(std::move(key), std::move(list));
}

std::optional<vod::Vod> detail_cache_get(const std::string& key) { return DETAIL_CACHE().get(key); }

void detail_cache_put(std::string key, vod::Vod vod) { DETAIL_CACHE().put(std::move(key), std::move(vod)); }

}  // namespace kq::cache
