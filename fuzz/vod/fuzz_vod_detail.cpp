// Class and detail replies on any bytes: failures carry their prefix and position; the check of
// an empty reply gives no error or one of its two texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vod/reply/detail_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kq::Result<std::vector<kq::vod::VodClass>> classes = kq::vod::parse_class_list_json(body);
  if (!classes && !classes.message().starts_with("JSON 分类解析失败：")) std::abort();
  if (classes)
    for (const kq::vod::VodClass& c : *classes)
      if (!c.type_id.is_string() || !c.type_pid.is_string()) std::abort();
  kq::Result<kq::vod::DetailPage> page = kq::vod::read_detail_page(body);
  if (!page) {
    if (!page.message().starts_with("JSON 详情解析失败：")) std::abort();
    if (page.message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  const std::string error = kq::vod::check_detail_reply(*page);
  if (!error.empty() && !error.starts_with("接口提示：") && !error.starts_with("接口返回错误码：")) std::abort();
  (void)kq::vod::read_search_status(body);
  return 0;
}
