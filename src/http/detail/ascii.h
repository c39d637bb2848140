#pragma once
// Internal to the http module: ASCII helpers for header names.
#include <string_view>

namespace kq::http::detail {

bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace kq::http::detail
