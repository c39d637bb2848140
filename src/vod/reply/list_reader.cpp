/*
 * Turns a JSON list body into a page in two stages: one of two readers fills a RawList, then
 * select_cards filters and limits its cards. When the first reader refuses, the second parses the
 * same body again from the start. The reply's total and pagecount go to the page as read, so
 * dropped cards do not lower them.
 */
#include "vod/reply/list_reader.h"

#include <algorithm>
#include <array>

#include "json/record.h"
#include "vod/reply/record_form.h"
#include "records/text_rules.h"

namespace kq::vod {

namespace {

constexpr std::array<std::string_view, 6> kCardKeys{"vod_id",    "vod_name",  "vod_pic",
                                                     "vod_remarks", "type_name", "vod_year"};
// The positions are the indexes tested in read_list_lenient (0 list, 1 total, 2 pagecount) and the
// element order of the array form.
constexpr std::array<std::string_view, 3> kListKeys{"list", "total", "pagecount"};

Result<RawCard> card_from_value(const json::Value& v) {
  RawCard card;
  // Same order as kCardKeys, since the key's index picks the target: index 4 is "type_name" and
  // writes card.type_name.
  std::string* const fields[6] = {&card.id, &card.name, &card.pic, &card.remarks, &card.type_name, &card.year};
  Status s = read_record_form(v, "CardBorrow", kCardKeys, {}, [&](std::size_t i, const json::Value& m) -> Status {
    if (i == 0) {
      card.id = value_to_text(m);
      return {};
    }
    Result<std::string> t = content_to_text(m);
    if (!t) return t.error();
    *fields[i] = std::move(t).value();
    return {};
  });
  if (!s) return s.error();
  return card;
}

}  // namespace

std::vector<VodView> select_cards(std::vector<RawCard> cards, std::string_view source, std::size_t max,
                                  const BlockedClass& blocked) {
  std::vector<VodView> kept;
  // max may be kNoLimit, and reserving that many elements would throw.
  kept.reserve(std::min(cards.size(), max));
  for (RawCard& c : cards) {
    if (kept.size() >= max) break;
    // An empty std::function throws when called, hence the test before the call. Skipped cards do
    // not count towards max: with max 2, ids "", "7", "8", "9" keep "7" and "8".
    if (c.id.empty() || (blocked && blocked(c.type_name))) continue;
    kept.push_back(VodView{std::move(c.id), std::move(c.name), std::move(c.pic), std::move(c.remarks),
                           std::move(c.type_name), std::move(c.year), std::string(source)});
  }
  return kept;
}

Result<RawList> read_list_lenient(std::string_view body) {
  Result<json::Value> root = parse_reply(body);
  if (!root) return root.error();
  RawList out;
  Status s = read_record_form(*root, "ListResp", kListKeys, body, [&](std::size_t i, const json::Value& m) -> Status {
    if (i == 1) out.total = read_lenient_count(m);
    if (i == 2) out.pagecount = read_lenient_count(m);
    if (i != 0) return {};
    Result<std::vector<RawCard>> cards =
        json::read_lenient_list<RawCard>(m, card_from_value);
    if (!cards) return cards.error();
    out.cards = std::move(cards).value();
    return {};
  });
  if (!s) return s.error();
  return out;
}

Result<ListPage> parse_json_video_list(std::string_view source, std::string_view body, std::size_t max,
                                       const BlockedClass& blocked) {
  Result<RawList> raw = read_list_fast(body);
  // This overwrites the fast pass's error, so the message below comes from the lenient pass.
  if (!raw) raw = read_list_lenient(body);
  if (!raw) return make_error("解析错误: " + raw.message());
  return ListPage{select_cards(std::move(raw->cards), source, max, blocked), raw->total, raw->pagecount};
}

}  // namespace kq::vod
