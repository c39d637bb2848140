/*
 * Builds the two identities that cached data is looked up by: a flat text of source, action and
 * parameters, and a SourceKey whose hash covers the same fields as its equality.
 */
#include "cache/cache_key.h"

#include <functional>

namespace kq::cache {

std::string_view format_display_name(store::SourceFormat format) {
  switch (format) {
    case store::SourceFormat::json:
      return "JSON";
    case store::SourceFormat::xml:
      return "XML";
    case store::SourceFormat::auto_:
      break;
  }
  return "自动";
}

std::string cache_key(const store::Source& source, std::string_view ac,
                      const std::vector<std::pair<std::string, std::string>>& params) {
  std::string key;
  key.append(source.name).append("|").append(format_display_name(source.format));
  key.append("|").append(source.api).append("|").append(ac);
  // Order is part of the key: a=1 then b=2 gives "|a=1|b=2", and the reverse order gives a
  // different key with its own entry.
  for (const auto& [k, v] : params) key.append("|").append(k).append("=").append(v);
  return key;
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.name);
  h = h * 31 + std::hash<std::string>{}(key.api);
  return h * 31 + static_cast<std::size_t>(key.format);
}

SourceKey source_key(const store::Source& source) { return {source.name, source.api, source.format}; }

}  // namespace kq::cache
