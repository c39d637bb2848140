#pragma once
// Internal: UTF-8 repair shared by the parser and the form reader (not part of the interface).
#include <string>
#include <string_view>

namespace kq::url::detail {

// Replaces every ill-formed UTF-8 sequence by U+FFFD, as a decoder without BOM handling does.
std::string repair_utf8(std::string_view input);

}  // namespace kq::url::detail
