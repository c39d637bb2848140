#pragma once
// The readers that take a catalogue reply of either kind: each hands a JSON body to the JSON readers
// of this folder and an XML body to the XML reader, and gives the same records back.
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "records/records.h"
#include "vod/reply/list_reader.h"
#include "vod/reply/reply_kind.h"

namespace kq::vod {

// A list reply → its page of at most `max` cards stamped with `source`.
Result<ListPage> parse_video_list(std::string_view source, std::string_view body, ReplyKind kind,
                                  std::size_t max = kNoLimit, const BlockedClass& blocked = {});

// A class reply; XML never fails.
Result<std::vector<VodClass>> parse_class_list(std::string_view body, ReplyKind kind);

// The items of a detail reply as detail records. A JSON reply with no item fails with the site's
// message or error code when it carries one (see check_detail_reply).
Result<std::vector<Vod>> parse_detail_items(std::string_view body, ReplyKind kind);

}  // namespace kq::vod
