#pragma once
// One request to a source's collection API over the routes of the route selection, with its reply
// classified. Failure texts are short Chinese messages for display and the health records.
#include <cstddef>
#include <string_view>

#include "platform/result.h"
#include "rt/runtime.h"
#include "store/model.h"
#include "vod/fetch/catalogue_reply.h"
#include "vod/fetch/catalogue_url.h"

namespace kq::vod {

// Every catalogue body is read to at most this many decoded bytes.
inline constexpr std::size_t kCatalogueBodyLimit = std::size_t{32} << 20;

inline constexpr std::string_view kTimedOut = "连接超时，请检查网络或稍后重试";
inline constexpr std::string_view kNetworkErrorPrefix = "网络错误：";
inline constexpr std::string_view kNetworkError = "网络错误";
inline constexpr std::string_view kReadFailed = "读取响应失败";
inline constexpr std::string_view kReplyTooLarge = "接口响应过大";
inline constexpr std::string_view kRouteSeparator = "；";

// Builds the URL, then tries each route in order with a GET carrying the browser User-Agent: a usable
// reply ends the loop (and the route is remembered for the host), a search-disabled notice ends it at
// once with kSearchUnsupported alone, every other failure is collected and the next route tried. When
// all fail, their texts joined with "；" in route order. The body is read to kCatalogueBodyLimit; past
// it that route fails with kReplyTooLarge. Takes owned arguments (the coroutine starts lazily).
rt::Async<Result<CatalogueReply>> fetch_catalogue(store::Source source, QueryParams params);

}  // namespace kq::vod
