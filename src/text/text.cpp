/*
 * Checks, encodes, trims and lower-cases UTF-8 held in plain byte strings. Validation and trimming
 * rest on one strict decoder: the check walks forward with it, while the trim walks forward, then
 * backward, finding an earlier start by stepping over continuation bytes and decoding again. ASCII
 * folding works on single bytes without decoding, and full lower-casing is left to ICU.
 */
#include "text/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kq::text {
namespace {

// Lies above U+10FFFF, so no decoded value can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one scalar value at text[pos]; sets length to the bytes it used (1 for an invalid byte).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  // Read without a bounds check: callers must pass pos < text.size().
  const unsigned char lead = byte(0);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t need;
  char32_t value;
  char32_t minimum;
  // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so these end as
  // invalid, like a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  // pos + need is the index of the last byte, so equality already means a cut-off sequence.
  if (pos + need >= text.size()) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(i);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the
  // surrogate D800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalid;
  length = need + 1;
  return value;
}

// The start of the last scalar value ending at end (exclusive); end - 1 when the bytes are invalid.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  for (std::size_t back = 1; back <= 3 && start > 0; ++back) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    --start;
  }
  std::size_t length;
  // For 'A' 80 80 with end 3 the walk stops at 'A', whose length 1 does not reach 3, so the last
  // stray byte is returned alone.
  if (decode_at(text, start, length) != kInvalid && start + length == end) return start;
  return end - 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length;
    if (decode_at(text, pos, length) == kInvalid) return false;
    pos += length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t length;
    char32_t c = decode_at(utf8, begin, length);
    if (c == kInvalid || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = previous_start(utf8, end);
    if (start < begin) break;
    std::size_t length;
    char32_t c = decode_at(utf8, start, length);
    if (c == kInvalid || start + length != end || !is_white_space(c)) break;
    end = start;
  }
  // A view into the caller's bytes, not a copy; empty when the whole text is white space.
  return utf8.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The size test must come first, because this form of std::equal reads as many bytes from b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  // ICU turns invalid bytes into U+FFFD, and the result can differ in length from the input.
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace kq::text
