// The XML readers on any bytes: text out is valid UTF-8, the only failure is the fixed text, and
// classes have an identifier and a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/text.h"
#include "xmlapi/catalogue.h"
#include "xmlapi/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string text = kq::xmlapi::decode_body_text(body);
  if (!kq::text::is_valid_utf8(text)) std::abort();
  if (!kq::text::is_valid_utf8(kq::xmlapi::decode_xml_text(text))) std::abort();
  kq::Result<kq::xmlapi::XmlList> list = kq::xmlapi::parse_xml_video_list(body);
  if (!list) {
    if (list.message() != "响应不是 macCMS XML（缺少 <list> 节点）") std::abort();
  } else {
    for (const kq::xmlapi::XmlVideo& v : list->items)
      if (!kq::text::is_valid_utf8(v.name) || !kq::text::is_valid_utf8(v.play_url)) std::abort();
  }
  for (const kq::vod::VodClass& c : kq::xmlapi::parse_xml_class_list(body))
    if (c.type_id.as_string().empty() || c.type_name.empty()) std::abort();
  return 0;
}
