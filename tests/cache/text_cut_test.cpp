/*
 * Checks that take_chars keeps the first n characters of UTF-8 text without splitting a valid one,
 * and that malformed bytes count one by one.
 */
#include "cache/text_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace kq::cache {
namespace {

struct CutCase {
  const char* name;
  std::string text;
  std::size_t n;
  std::string want;
};

TEST(TakeChars, CountsCharactersNotBytes) {
  // The malformed inputs are split into adjacent literals because a hex escape takes in every hex
  // digit that follows: "\x80ab" would be read as one escape.
  const CutCase cases[] = {
      {"ascii shorter than n", "abc", 5, "abc"},
      {"ascii cut", "abcdef", 3, "abc"},
      {"zero", "abc", 0, ""},
      {"empty", "", 4, ""},
      {"three-byte characters", "中文字幕高清", 4, "中文字幕"},
      {"mixed widths", "a中b€c😀d", 6, "a中b€c😀"},
      {"four-byte character kept whole", "😀😀", 1, "😀"},
      {"exact length", "中文", 2, "中文"},
      {"stray continuation byte counts as one", "\x80" "ab", 2, "\x80" "a"},
      {"truncated sequence counts byte by byte", "\xE4\xB8" "x", 2, "\xE4\xB8"},
      {"overlong lead byte counts as one", "\xC0\xAF" "z", 1, "\xC0"},
      {"surrogate encoding is not one character", "\xED\xA0\x80", 1, "\xED"},
  };
  for (const auto& c : cases) EXPECT_EQ(take_chars(c.text, c.n), c.want) << c.name;
}

TEST(TakeChars, MessageLengthOnLongChineseText) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "错";
  const std::string cut = take_chars(text, kMessageChars);
  // "错" takes three bytes, so the byte size is three times the character limit.
  EXPECT_EQ(cut.size(), kMessageChars * 3);
  EXPECT_EQ(take_chars(text, kCodeChars).size(), kCodeChars * 3);
}

}  // namespace
}  // namespace kq::cache
