/*
 * Finds header values by name; the returned view points into the Head's own strings.
 */
#include "http/http.h"
#include "text/text.h"

namespace kq::http {

std::optional<std::string_view> Head::header(std::string_view name) const {
  for (const Header& h : headers)
    if (text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace kq::http
