#pragma once
// Strict JSON text reader: RFC 8259, UTF-8 only (no byte-order mark, no lone surrogates), nothing but
// white space after the value, a nesting limit. Failures say what was wrong and at which line and column.
#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/result.h"

namespace kq::json {

// Levels of arrays and objects accepted by default: 128 levels read, 129 refused.
inline constexpr std::size_t kMaxDepth = 128;

struct ParseOptions {
  std::size_t max_depth = kMaxDepth;
};

// The whole text as one value; every value in the tree carries its byte offset in `text`.
// Error texts look like "expected `,` or `]` at line 3 column 7".
Result<Value> parse(std::string_view text, ParseOptions options = {});

// Line and column (both from 1; columns count characters) of a byte offset in `text`.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPosition position_of(std::string_view text, std::size_t offset);

// " at line L column C" for an offset in `text`; empty when the offset is kNoOffset.
std::string position_suffix(std::string_view text, std::uint32_t offset);

}  // namespace kq::json
