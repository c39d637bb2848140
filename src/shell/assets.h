#pragma once
// The page's files, compressed with Brotli into the program at build time from frontend/.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kq::shell {

struct AssetEntry {
  std::string_view key;           // path from the front-end folder with a leading "/": "/index.html"
  std::string_view content_type;  // as served: "text/html; charset=utf-8"
  std::span<const std::uint8_t> data;  // one Brotli stream of the file's content
};

// Every file of frontend/, sorted by key.
extern const std::span<const AssetEntry> EMBEDDED_ASSETS;

// The entry with exactly this key, or null.
const AssetEntry* find_asset(std::span<const AssetEntry> assets, std::string_view key);

// Decodes a Brotli stream; refuses streams that are broken or decode to more than max_size bytes.
Result<std::string> brotli_decode(std::span<const std::uint8_t> data,
                                  std::size_t max_size = 64u << 20);

// The content type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace kq::shell
