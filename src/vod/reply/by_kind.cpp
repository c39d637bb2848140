/*
 * Brings JSON and XML replies to the same records. XML videos become raw cards and then pass
 * through select_cards with the caller's source, limit and block test, while a JSON body goes
 * whole to its list reader. For details, XML videos are converted by to_vod and JSON goes through
 * read_detail_page.
 */
#include "vod/reply/by_kind.h"

#include <utility>

#include "vod/reply/detail_reader.h"
#include "xmlapi/catalogue.h"

namespace kq::vod {

namespace {

// The initialiser is positional, so its order must follow the members of RawCard.
RawCard to_raw_card(const xmlapi::XmlVideo& v) { return RawCard{v.id, v.name, v.pic, v.note, v.type, v.year}; }

}  // namespace

Result<ListPage> parse_video_list(std::string_view source, std::string_view body, ReplyKind kind, std::size_t max,
                                  const BlockedClass& blocked) {
  if (kind == ReplyKind::json) return parse_json_video_list(source, body, max, blocked);
  Result<xmlapi::XmlList> xml = xmlapi::parse_xml_video_list(body);
  if (!xml) return xml.error();
  std::vector<RawCard> cards;
  cards.reserve(xml->items.size());
  for (const xmlapi::XmlVideo& v : xml->items) cards.push_back(to_raw_card(v));
  return ListPage{select_cards(std::move(cards), source, max, blocked), xml->recordcount, xml->pagecount};
}

Result<std::vector<VodClass>> parse_class_list(std::string_view body, ReplyKind kind) {
  if (kind == ReplyKind::json) return parse_class_list_json(body);
  return xmlapi::parse_xml_class_list(body);
}

Result<std::vector<Vod>> parse_detail_items(std::string_view body, ReplyKind kind) {
  if (kind == ReplyKind::xml) {
    Result<xmlapi::XmlList> list = xmlapi::parse_xml_video_list(body);
    if (!list) return list.error();
    std::vector<Vod> items;
    items.reserve(list->items.size());
    for (const xmlapi::XmlVideo& video : list->items) items.push_back(xmlapi::to_vod(video));
    return items;
  }
  Result<DetailPage> page = read_detail_page(body);
  if (!page) return page.error();
  // The status is consulted only for an empty list; items are returned whatever the code says. An
  // empty list with a success code is a valid empty result.
  if (page->list.empty()) {
    if (std::string failure = check_detail_reply(*page); !failure.empty()) return make_error(std::move(failure));
  }
  return std::move(page->list);
}

}  // namespace kq::vod
