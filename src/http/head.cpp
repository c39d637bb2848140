#include <algorithm>

#include "http/detail/ascii.h"
#include "http/http.h"

namespace kq::http {

namespace detail {
bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}
}  // namespace detail

std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const Header& h : headers)
    if (detail::ascii_iequal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace kq::http
