#pragma once
// JSON class list, detail and search-status replies.
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "platform/result.h"
#include "records/records.h"

namespace kq::vod {

// The `class` list of a JSON class reply → classes in reply order (none dropped for an empty id or
// name). Failure: "JSON 分类解析失败：{description} at line L column C".
Result<std::vector<VodClass>> parse_class_list_json(std::string_view body);

// The lenient class list reader for one `class` value; `text` is the body the value was parsed
// from (for positions in failures).
Result<std::vector<VodClass>> parse_class_json(const json::Value& list, std::string_view text);

// The lenient Vod list reader for the `list` member of a detail reply.
Result<std::vector<Vod>> parse_vod_list(const json::Value& list, std::string_view text);

// A detail reply (the reply to `ac` detail or videolist with `ids`).
struct DetailPage {
  std::vector<Vod> list;
  json::Value code;     // as read; null when missing
  json::Value msg;      // as read; null when missing
  json::Value message;  // as read; null when missing
};

// Failure: "JSON 详情解析失败：{description} at line L column C".
Result<DetailPage> read_detail_page(std::string_view body);

// For a detail reply whose list is empty: the site's message "接口提示：{}" (first 120 characters),
// its error code "接口返回错误码：{}" (first 32), or no error (an empty text) when the code says
// success ("1", "200", "true") or there is neither.
std::string check_detail_reply(const DetailPage& page);

// The status members of a search reply.
struct SearchStatus {
  json::Value msg;
  json::Value message;
};
Result<SearchStatus> read_search_status(std::string_view body);

}  // namespace kq::vod
