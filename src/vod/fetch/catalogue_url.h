#pragma once
// The request address of a collection API: the source's stored address with the program's own keys
// removed, steered towards the configured reply format, and the request's parameters appended.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "store/model.h"
#include "url/url.h"

namespace kq::vod {

// Request parameters in the order they are sent: key (a plain ASCII word) and value (any text).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kInvalidApiAddress = "无效的采集地址";
inline constexpr std::string_view kOnlyHttpAndHttps = "仅支持 HTTP 和 HTTPS";

// The URL of one request. Fails with kInvalidApiAddress when the trimmed address does not parse and
// with kOnlyHttpAndHttps for any scheme but http and https. Reads nothing else.
Result<url::Url> build_catalogue_url(const store::Source& source, const QueryParams& params);

}  // namespace kq::vod
