/*
 * Converts between query text and name/value pairs, repairing UTF-8 in both directions; order and
 * duplicate names are kept.
 */
#include "url/form_urlencoded.h"

#include <algorithm>

#include "url/percent_encode.h"
#include "url/utf8.h"

namespace kq::url {
namespace {

std::string decode_form_text(std::string_view text) {
  std::string plus_as_space(text);
  // Done before percent-decoding, so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
  std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
  return detail::repair_utf8(percent_decode(plus_as_space));
}

}  // namespace

std::vector<QueryPair> parse_form_urlencoded(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // A piece without "=" is a name with an empty value, and later "=" signs belong to the value:
    // "a=b=c" gives "a" and "b=c".
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.push_back({decode_form_text(name), decode_form_text(value)});
  }
  return pairs;
}

std::string serialize_form_urlencoded(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const QueryPair& pair : pairs) {
    // Each pair writes at least its "=", so `out` is empty only before the first one, even when
    // names are empty.
    if (!out.empty()) out += '&';
    out += percent_encode(detail::repair_utf8(pair.name), EncodeSet::form_urlencoded, true);
    out += '=';
    out += percent_encode(detail::repair_utf8(pair.value), EncodeSet::form_urlencoded, true);
  }
  return out;
}

}  // namespace kq::url
