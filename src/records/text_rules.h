#pragma once
// How a JSON value of a reply becomes a text member.
#include <cstdint>
#include <string>

#include "json/value.h"
#include "platform/result.h"

namespace kq::vod {

// The identifier rule: strings unchanged, numbers in their JSON number form (integers in decimal,
// floats as 3.0, 1.5e-6, 1e+16), everything else the empty text. Never refuses.
std::string value_to_text(const json::Value& v);

// The card text rule: strings unchanged, numbers in plain decimal (3.0 → 3, 1e16 →
// 10000000000000000), null/true/false the empty text; arrays and objects are refused with the JSON
// reader's wrong-type text (expected "string, number or null"), without a position.
Result<std::string> content_to_text(const json::Value& v);

// The number part of both rules, for readers that meet a number without building a Value.
std::string number_to_identifier_text(const json::Number& n);
std::string number_to_content_text(const json::Number& n);

// `total` and `pagecount`: a non-negative integer within u64, or a string holding one (trimmed,
// optional "+"); every other value counts 0.
std::uint64_t read_lenient_count(const json::Value& v);

// Characters (Unicode scalar values) of a UTF-8 text; the first `n` of them.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace kq::vod
