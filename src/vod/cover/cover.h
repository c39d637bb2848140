#pragma once
// The three cover commands: `cover` (a picture address to a data URL, through the disk cache) and the
// settings view's `imgcache_stats` and `imgcache_clear`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "rt/runtime.h"
#include "vod/cover/cache_folder.h"
#include "vod/cover/limits.h"

namespace kq::vod {

struct CoverConfig {
  std::filesystem::path folder = imgcache_dir();
  CoverLimits limits{};
  std::function<std::int64_t()> now_ns;  // wall clock, ns since the Unix epoch; empty = the system's
};

// The picture at `url` as a data URL, or "" when none was obtained; never fails. A fresh cache file
// answers without a request; otherwise each route of the address is tried (browser User-Agent, the
// chosen Referer, the time limit, at most max_picture_bytes read), the first 2xx picture body is
// remembered as the working route, cached when the address is cacheable, and the folder trimmed.
rt::Async<std::string> cover(std::string url, CoverConfig config);
rt::Async<std::string> cover(std::string url);  // CoverConfig{} (the data folder, real limits, real clock)

// [files, bytes] of imgcache_dir(); {0, 0} when it cannot be listed.
ImgcacheStats imgcache_stats();

// Deletes every file of imgcache_dir(); sub-folders and the folder stay. Never fails.
void imgcache_clear();

}  // namespace kq::vod
