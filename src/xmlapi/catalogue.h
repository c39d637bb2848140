#pragma once
// The catalogue XML replies: video lists, details and class lists.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/records.h"

namespace kq::xmlapi {

// One `video` element.
struct XmlVideo {
  std::string id;
  std::string name;
  std::string type;
  std::string pic;
  std::string lang;
  std::string area;
  std::string year;
  std::string note;
  std::string actor;
  std::string director;
  std::string des;
  std::string play_from;  // the dd flags joined by "$$$" ("默认线路" for a missing or empty flag)
  std::string play_url;   // the dd contents joined by "$$$"
  friend bool operator==(const XmlVideo&, const XmlVideo&) = default;
};

struct XmlList {
  std::vector<XmlVideo> items;
  std::uint64_t recordcount = 0;
  std::uint64_t pagecount = 0;
  std::uint32_t page = 0;
};

// Fails with "响应不是 macCMS XML（缺少 <list> 节点）" when there is no video and no "<list".
Result<XmlList> parse_xml_video_list(std::string_view body);

// The `ty` elements of the `class` element (of the whole text when there is none); never fails.
std::vector<vod::VodClass> parse_xml_class_list(std::string_view body);

// The detail record of one video.
vod::Vod to_vod(const XmlVideo& video);

}  // namespace kq::xmlapi
