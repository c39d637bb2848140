#pragma once
// Text helpers every layer shares: UTF-8 checks and encoding, White_Space trimming, lower-casing.
#include <string>
#include <string_view>

namespace kq::text {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a scalar value (the caller has ruled out surrogates and values above
// U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property (U+0009–000D, U+0020, U+0085, U+00A0, U+1680, U+2000–200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters. Bytes that are not valid UTF-8 are not
// white space and stop the trim.
std::string_view trim_white_space(std::string_view utf8);

// A..Z to a..z; every other byte unchanged (UTF-8 sequences pass as they are).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal once both sides are ASCII lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing with the root locale's rules (for case-blind matching of titles).
std::string unicode_lower(std::string_view utf8);

}  // namespace kq::text
