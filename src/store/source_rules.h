#pragma once
// Rules that keep the source list usable, and the two address functions they rest on.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/model.h"

namespace kq::store {

// The identity of a source's collection API: the normalised address and the effective format
// (json or xml, never auto_).
struct ApiKey {
  std::string api;
  SourceFormat format = SourceFormat::json;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};

struct ApiKeyHash {
  std::size_t operator()(const ApiKey& key) const;
};

// xml for a path ending in "/at/xml" or ".xml" or a first "at" query pair "xml"; json likewise for
// "json"; auto_ when nothing tells or the address does not parse.
SourceFormat guess_format(std::string_view api);

// The address is trimmed first; auto_ resolves through guess_format of the trimmed address (xml, else
// json); when it parses as a URL its trailing path slashes and fragment are dropped and it is written
// in URL form.
ApiKey normalize_api(std::string_view api, SourceFormat format);

// Texts of the source rules.
inline constexpr std::string_view kBadSourceName = "视频源标识无效或重复";
inline constexpr std::string_view kSourceNameInUse =
    "该标识已关联历史或收藏，请用新标识另建视频源，避免记录串片";
inline constexpr std::string_view kDuplicateSourceAddress = "已存在相同地址和格式的视频源";

// Checks a new source list against the stored state (names, names used by favourites/history, clashing
// addresses; unchanged sources may keep a clash they already had). Fails with one of the texts above.
Status check_source_list(const std::vector<Source>& next, const AppState& stored);

// Gives the source at index i the weight i.
void renumber_weights(std::vector<Source>& sources);

// Stable sort by the last index of each name in `order`; unnamed sources go last in their previous
// order. Weights are renumbered afterwards.
void reorder_source_list(std::vector<Source>& sources, const std::vector<std::string>& order);

}  // namespace kq::store
