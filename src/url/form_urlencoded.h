#pragma once
// application/x-www-form-urlencoded query pairs, read and written as browsers' URLSearchParams do.
#include <string>
#include <string_view>
#include <vector>

namespace kq::url {

struct QueryPair {
  std::string name;
  std::string value;
  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

// Splits at "&" (empty pieces skipped), name and value at the first "=", "+" read as a space,
// then percent-decoded. Invalid UTF-8 after decoding is replaced by U+FFFD.
std::vector<QueryPair> parse_form_urlencoded(std::string_view query);

// Writes the pairs joined by "&" with "=", each name and value form-encoded (space as "+").
std::string serialize_form_urlencoded(const std::vector<QueryPair>& pairs);

}  // namespace kq::url
