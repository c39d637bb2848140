#include "platform/text.h"

#include <gtest/gtest.h>

namespace kq::platform {
namespace {

TEST(TrimWhiteSpace, UsesTheUnicodeWhiteSpaceSet) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\u3000中文\u00A0", "中文"},
      {"\u0085x\u2028\u2029", "x"},
      {"\u1680\u2000\u200A\u202F\u205Fy", "y"},
      {"   \u3000 ", ""},
      // Not White_Space: zero width space, word joiner, byte order mark, Mongolian vowel separator.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {" \u2060x\uFEFF ", "\u2060x\uFEFF"},
      {"\u180Ex", "\u180Ex"},
      // Invalid bytes are kept and stop the trim.
      {" \xff ", "\xff"},
      {" \xe3\x80", "\xe3\x80"},  // a cut ideographic space is not a space
      {"\xe3\x80\x80\x80", "\x80"},
      {"a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(IsValidUtf8, AcceptsShortestFormsOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"中文 ✓ \U0001F600", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // cut short
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace kq::platform
