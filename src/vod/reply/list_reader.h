#pragma once
// The JSON list reply reader: a fast pass straight over the text that accepts the reply only when
// every card is well formed, then, when it refuses, a lenient pass that drops the unreadable cards.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "records/records.h"

namespace kq::vod {

// Whether a card's class name holds a blocked word; an empty function blocks nothing.
using BlockedClass = std::function<bool(std::string_view class_name)>;

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// One card as read from a reply, before the identifier and class checks.
struct RawCard {
  std::string id;
  std::string name;
  std::string pic;
  std::string remarks;
  std::string type_name;
  std::string year;
};

// Keeps cards with a non-empty id and an unblocked class name, in order, until `max` are kept;
// stamps each with `source`.
std::vector<VodView> select_cards(std::vector<RawCard> cards, std::string_view source, std::size_t max,
                                  const BlockedClass& blocked);

// A JSON list reply body (byte-order mark already removed) → its page. Failure:
// "解析错误: {description} at line L column C" (the description "没有可解析的记录: …" when
// every card of a non-empty list was unreadable).
Result<ListPage> parse_json_video_list(std::string_view source, std::string_view body, std::size_t max = kNoLimit,
                                       const BlockedClass& blocked = {});

// The two passes on their own (tests and fuzzing compare them). The fast pass fails with no text
// worth showing; the lenient pass fails with the description and position.
struct RawList {
  std::vector<RawCard> cards;
  std::uint64_t total = 0;
  std::uint64_t pagecount = 0;
};
Result<RawList> read_list_fast(std::string_view body);
Result<RawList> read_list_lenient(std::string_view body);

}  // namespace kq::vod
