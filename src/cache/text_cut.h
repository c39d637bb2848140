#pragma once
// Cutting remote texts to a display length, counted in characters so a cut never splits one.
#include <cstddef>
#include <string>
#include <string_view>

namespace kq::cache {

// Lengths used by the catalogue: failure and site messages, and site error codes.
inline constexpr std::size_t kMessageChars = 120;
inline constexpr std::size_t kCodeChars = 32;

// The first `n` characters (Unicode scalar values) of `text`, or the whole text when it is shorter.
// A byte that does not start a well-formed UTF-8 sequence counts as one character of its own.
std::string take_chars(std::string_view text, std::size_t n);

}  // namespace kq::cache
