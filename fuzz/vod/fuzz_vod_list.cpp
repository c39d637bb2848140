// The list reader on any bytes: what the fast pass accepts the lenient pass must read the same;
// every refusal carries the fixed prefix and a position; kept cards have an identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "vod/reply/list_reader.h"

namespace {
auto as_tuple(const kq::vod::RawCard& c) { return std::tie(c.id, c.name, c.pic, c.remarks, c.type_name, c.year); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kq::Result<kq::vod::RawList> fast = kq::vod::read_list_fast(body);
  kq::Result<kq::vod::RawList> lenient = kq::vod::read_list_lenient(body);
  if (fast) {
    if (!lenient) std::abort();
    if (fast->total != lenient->total || fast->pagecount != lenient->pagecount) std::abort();
    if (fast->cards.size() != lenient->cards.size()) std::abort();
    for (std::size_t i = 0; i < fast->cards.size(); ++i)
      if (as_tuple(fast->cards[i]) != as_tuple(lenient->cards[i])) std::abort();
  }
  kq::Result<kq::vod::ListPage> page = kq::vod::parse_json_video_list("s", body, 3);
  if (!page) {
    if (!page.message().starts_with("解析错误: ")) std::abort();
    if (page.message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  if (page->items.size() > 3) std::abort();
  for (const kq::vod::VodView& v : page->items)
    if (v.id.empty() || v.source != "s") std::abort();
  return 0;
}
