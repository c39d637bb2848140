#include "text/text.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kq::text {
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

// Random texts built from known pieces: the trim must drop exactly the white-space pieces at both ends.
TEST(AppendUtf8, EncodesEveryLengthAtItsBoundaries) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {0x0, std::string(1, '\0')}, {0x7F, "\x7F"},        {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},        {0x800, "\xE0\xA0\x80"}, {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},   {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "a";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "a" + c.bytes) << static_cast<unsigned>(c.cp);
    EXPECT_TRUE(is_valid_utf8(out)) << static_cast<unsigned>(c.cp);
  }
}

TEST(TrimWhiteSpace, MatchesAModelOverRandomTexts) {
  struct Piece {
    std::string_view bytes;
    bool white;
  };
  const Piece pieces[] = {
      {" ", true},          {"\t", true},         {"\u3000", true},     {"\u00A0", true},
      {"\u2029", true},     {"\u0085", true},     {"a", false},         {"中", false},
      {"\u200B", false},    {"\U0001F600", false}, {"\xff", false},      {"\x80", false},
      {"\xe3\x80", false},  {"\xc2", false},
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 8);
  for (int round = 0; round < 5000; ++round) {
    std::vector<const Piece*> chosen;
    for (int i = length(rng); i > 0; --i) chosen.push_back(&pieces[pick(rng)]);
    std::string text;
    for (auto* p : chosen) text += p->bytes;
    // Invalid pieces glued together can form a valid character ("\xe3\x80" + "\x80"); skip those texts.
    std::string rebuilt;
    std::size_t first = 0, last = chosen.size();
    while (first < last && chosen[first]->white) ++first;
    while (last > first && chosen[last - 1]->white) --last;
    for (std::size_t i = first; i < last; ++i) rebuilt += chosen[i]->bytes;
    bool ambiguous = false;
    for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
      if (!is_valid_utf8(chosen[i]->bytes) && !is_valid_utf8(chosen[i + 1]->bytes)) ambiguous = true;
      if (!is_valid_utf8(chosen[i]->bytes) && chosen[i + 1]->bytes == "\x80") ambiguous = true;
    }
    if (ambiguous) continue;
    EXPECT_EQ(trim_white_space(text), rebuilt) << text;
  }
}

TEST(LowerCasing, AsciiAndUnicode) {
  const struct {
    std::string_view in, ascii, unicode;
  } cases[] = {
      {"", "", ""},
      {"HTTP://Example.COM/A?B=C", "http://example.com/a?b=c", "http://example.com/a?b=c"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A..Z and a..z stay
      {"ÀÉÖ Straße", "ÀÉÖ straße", "àéö straße"},
      {"ＡＢＣ", "ＡＢＣ", "ａｂｃ"},                // full-width letters
      {"ΟΔΟΣ", "ΟΔΟΣ", "οδος"},                    // final sigma by its context
      {"İ", "İ", "i\u0307"},                       // the root rules, not Turkish ones
      {"三体 S2", "三体 s2", "三体 s2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.ascii) << c.in;
    EXPECT_EQ(unicode_lower(c.in), c.unicode) << c.in;
  }
}

TEST(LowerCasing, AsciiCaseBlindEquality) {
  EXPECT_TRUE(ascii_iequals("M3U8", "m3u8"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("m3u8", "m3u"));
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_FALSE(ascii_iequals("É", "é"));
}

}  // namespace
}  // namespace kq::text
