#pragma once
// The two kinds of catalogue reply body the readers accept.
#include <string_view>

namespace kq::vod {

enum class ReplyKind { json, xml };

// "JSON" or "XML", as messages show them.
std::string_view display_name(ReplyKind kind);

}  // namespace kq::vod
