/*
 * Fixes the size and lifetime of the two catalogue caches and offers get and put functions, so
 * that callers need not touch the cache objects.
 */
#pragma once
// The list and detail caches of the catalogue, process-wide, on memory_clock().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/expiring_cache.h"
#include "records/records.h"

namespace kq::cache {

inline constexpr std::size_t kListCacheCapacity = 64;
inline constexpr std::uint64_t kListCacheLifetimeMs = 300'000;
inline constexpr std::size_t kDetailCacheCapacity = 128;
inline constexpr std::uint64_t kDetailCacheLifetimeMs = 600'000;

using ListCache = ExpiringCache<std::vector<vod::VodView>>;
using DetailCache = ExpiringCache<vod::Vod>;

ListCache& LIST_CACHE();
DetailCache& DETAIL_CACHE();

// The caller gets a copy it may change freely; nullopt stands for both an absent and an expired
// key.
std::optional<std::vector<vod::VodView>> list_cache_get(const std::string& key);
void list_cache_put(std::string key, std::vector<vod::VodView> list);
std::optional<vod::Vod> detail_cache_get(const std::string& key);
void detail_cache_put(std::string key, vod::Vod vod);

}  // namespace kq::cache
