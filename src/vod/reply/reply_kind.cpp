/*
 * Gives the display text of a reply kind; anything but json yields "XML".
 */
#include "vod/reply/reply_kind.h"

namespace kq::vod {

std::string_view display_name(ReplyKind kind) { return kind == ReplyKind::json ? "JSON" : "XML"; }

}  // namespace kq::vod
