/*
 * Derives a fixed-length file name from an address by hashing it, and decides which addresses may
 * use the disk cache.
 */
#include "vod/cover/cache_name.h"

#include <cstdint>

namespace kq::vod {

std::string image_cache_name(std::string_view url) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char byte : url) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(16, '0');
  // Filled from the right, low four bits first, so a small hash keeps its leading zeros.
  for (int i = 15; i >= 0; --i) {
    name[static_cast<std::size_t>(i)] = kHex[hash & 15];
    hash >>= 4;
  }
  return name;
}

bool is_cacheable_url(std::string_view url) {
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  return web && url.find("..") == std::string_view::npos;
}

}  // namespace kq::vod
