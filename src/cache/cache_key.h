#pragma once
// Keys of the catalogue memories: the text key of the list and detail caches, and the source key
// (name, address, format) of the per-source marks and class memories.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/model.h"

namespace kq::cache {

// "自动", "JSON" or "XML": how a source format is shown in keys and messages.
std::string_view format_display_name(store::SourceFormat format);

// name "|" format display name "|" api as stored "|" ac, then "|" key "=" value for every parameter in
// order. Values are written as they are, not encoded.
std::string cache_key(const store::Source& source, std::string_view ac,
                      const std::vector<std::pair<std::string, std::string>>& params);

// A source's identity for the marks and class memories: equal when name, api and format all are.
struct SourceKey {
  std::string name;
  std::string api;
  store::SourceFormat format = store::SourceFormat::auto_;
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const;
};

SourceKey source_key(const store::Source& source);

}  // namespace kq::cache
