#include "cache/text_cut.h"

#include <cstdint>

namespace kq::cache {
namespace {

// Length of the well-formed UTF-8 sequence starting at `at`, or 1 for a stray byte.
std::size_t char_length(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(at);
  std::size_t len = 1;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (at + len > s.size()) return 1;
  if (b(at + 1) < lo || b(at + 1) > hi) return 1;
  for (std::size_t i = 2; i < len; ++i)
    if (b(at + i) < 0x80 || b(at + i) > 0xBF) return 1;
  return len;
}

}  // namespace

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) at += char_length(text, at);
  return std::string(text.substr(0, at));
}

}  // namespace kq::cache
