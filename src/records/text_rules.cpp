/*
 * Turns loosely typed JSON values into text or counts, and cuts text by characters. Both text
 * conversions write integers through the same helper and differ only in float format and in
 * whether arrays and objects yield empty text or an error. No state is kept between calls.
 */
#include "records/text_rules.h"

#include <charconv>

#include "json/record.h"
#include "json/write.h"
#include "text/text.h"

namespace kq::vod {

namespace {

std::string integer_text(const json::Number& n) {
  return n.kind == json::NumberKind::unsigned_int ? std::to_string(n.u) : std::to_string(n.i);
}

// u64 decimal digits with an optional leading "+"; nothing else.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // One "+" is already gone, so "+" alone, "++5" and "+-5" all fail here.
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses "12x", where parsing stops at the x; ec catches values past the 64-bit
  // range.
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string number_to_identifier_text(const json::Number& n) {
  return n.is_integer() ? integer_text(n) : json::format_float(n.d);
}

std::string number_to_content_text(const json::Number& n) {
  return n.is_integer() ? integer_text(n) : json::format_float_plain(n.d);
}

std::string value_to_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_number()) return number_to_identifier_text(v.as_number());
  return {};
}

Result<std::string> content_to_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::string: return v.as_string();
    case json::Kind::number: return number_to_content_text(v.as_number());
    case json::Kind::null:
    case json::Kind::boolean: return std::string();
    default: return make_error(json::invalid_type_message(v, "string, number or null"));
  }
}

std::uint64_t read_lenient_count(const json::Value& v) {
  std::uint64_t out = 0;
  if (v.is_number()) {
    const json::Number& n = v.as_number();
    return n.kind == json::NumberKind::unsigned_int ? n.u : 0;
  }
  if (v.is_string() && parse_u64(text::trim_white_space(v.as_string()), out)) return out;
  // Not `out`: a refused "12x" has already stored 12 there.
  return 0;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Counts characters but advances by bytes, so the cut never splits a sequence: "aéb" with n = 2
  // keeps three bytes.
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    ++i;  // past the lead byte, then its continuation bytes
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace kq::vod
