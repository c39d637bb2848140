#pragma once
// Internal: small text helpers shared by the sources of this module (not part of the interface).
#include <string>
#include <string_view>

namespace kq::net::detail {

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace kq::net::detail
