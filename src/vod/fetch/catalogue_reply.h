#pragma once
// Deciding what a collection API's reply body is: a JSON or XML reply, or one of the usual
// non-answers (an empty page, a web page, a search-disabled notice, the other format).
#include <array>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "store/model.h"
#include "vod/reply/reply_kind.h"

namespace kq::vod {

// A usable reply: the whole body without a leading UTF-8 byte-order mark, and its kind.
struct CatalogueReply {
  std::string body;
  ReplyKind kind = ReplyKind::json;
};

inline constexpr std::string_view kSearchUnsupported = "暂不支持搜索";
inline constexpr std::string_view kEmptyReply = "接口返回了空内容";
inline constexpr std::string_view kWebPageReply = "接口返回网页，不是视频列表，请检查采集地址";
inline constexpr std::string_view kUnknownReply = "未识别到 JSON 或 XML 视频列表";

// What some sites answer in place of a search result.
inline constexpr std::array<std::string_view, 4> kSearchDisabledPhrases = {
    "暂不支持搜索", "不支持搜索", "搜索功能已关闭", "暂未开放搜索"};

// The reply, or one of the texts above, or "已选 {configured}，实际返回 {found}，请检查地址或改为自动识别"
// when a source configured JSON or XML answers the other kind. Takes the body by value so that a
// large one is moved, not copied. Pure.
Result<CatalogueReply> classify_catalogue_body(store::SourceFormat configured, std::string body);

}  // namespace kq::vod
