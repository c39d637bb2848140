#pragma once
// Which picture addresses the disk cache may hold, and the file name of each.
#include <string>
#include <string_view>

namespace kq::vod {

// 64-bit FNV-1a of the address's bytes as received, 16 lower-case hex digits.
std::string image_cache_name(std::string_view url);

// The address begins with "http://" or "https://" and contains no "..": only those are read from or
// written to the cache (a ".." could otherwise stand for another address of the same picture host).
bool is_cacheable_url(std::string_view url);

}  // namespace kq::vod
