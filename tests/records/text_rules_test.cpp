/*
 * Checks the rules that turn JSON values into text, counts and shortened strings. Values come from
 * json_of, so the way a number was written reaches the functions under test. value_to_text and
 * content_to_text are run on the same inputs because they differ in number format and in what they
 * refuse. The remaining tests cover counts that fall back to 0 and cutting by characters.
 */
#include "records/text_rules.h"

#include <gtest/gtest.h>

#include "records/test_util.h"

namespace kq::vod {
namespace {

using testing::json_of;

// The JSON source of a number, then the text expected from value_to_text and from content_to_text.
struct NumberCase {
  const char* written;
  const char* identifier;
  const char* content;
};

TEST(TextRules, NumbersUnderBothRules) {
  // The identifier form keeps ".0" and uses an exponent for very large or small floats, while the
  // content form drops ".0" and writes out all places: 0.0000015 gives 1.5e-6 and 0.0000015.
  // Integers beyond 64 bits become floats. 18446744073709551616, one above the unsigned maximum,
  // gives 1.8446744073709552e+19 and 18446744073709552000, the shortest digits padded with zeros.
  const NumberCase cases[] = {
      {"3", "3", "3"},
      {"-7", "-7", "-7"},
      {"3.0", "3.0", "3"},
      {"1500.0", "1500.0", "1500"},
      {"12.5", "12.5", "12.5"},
      {"0.00025", "0.00025", "0.00025"},
      {"0.0000015", "1.5e-6", "0.0000015"},
      {"1e16", "1e+16", "10000000000000000"},
      {"0.0", "0.0", "0"},
      {"-0.0", "-0.0", "-0"},
      {"-0", "0", "0"},
      {"2024.0", "2024.0", "2024"},
      {"1e15", "1000000000000000.0", "1000000000000000"},
      {"123456789012345680000", "1.2345678901234568e+20", "123456789012345680000"},
      {"-1.5e-7", "-1.5e-7", "-0.00000015"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18", "-9223372036854776000"},
  };
  for (const NumberCase& c : cases) {
    const json::Value v = json_of(c.written);
    EXPECT_EQ(value_to_text(v), c.identifier) << c.written;
    Result<std::string> content = content_to_text(v);
    ASSERT_TRUE(content.ok()) << c.written;
    EXPECT_EQ(*content, c.content) << c.written;
  }
}

TEST(TextRules, LargeFloatsStayPositionalWithoutExponent) {
  // 1e300 in plain decimal: the shortest digits "1" then 300 zeros.
  Result<std::string> t = content_to_text(json_of("1e300"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "1" + std::string(300, '0'));
  EXPECT_EQ(value_to_text(json_of("1e300")), "1e+300");
  Result<std::string> tiny = content_to_text(json_of("5e-324"));
  ASSERT_TRUE(tiny.ok());
  // 5e-324 has its only digit in decimal place 324, so 323 zeros come before the 5.
  EXPECT_EQ(*tiny, "0." + std::string(323, '0') + "5");
}

TEST(TextRules, OtherKinds) {
  struct Case {
    const char* written;
    const char* identifier;
    // Separates a refusal from an empty result: true gives empty content without an error, whereas
    // [1] is an error.
    bool content_refused;
    const char* content;
  };
  const Case cases[] = {
      {"\" a b \"", " a b ", false, " a b "},
      {"\"\"", "", false, ""},
      {"null", "", false, ""},
      {"true", "", false, ""},
      {"false", "", false, ""},
      {"[1]", "", true, ""},
      {"{\"a\":1}", "", true, ""},
      {"[]", "", true, ""},
  };
  for (const Case& c : cases) {
    const json::Value v = json_of(c.written);
    EXPECT_EQ(value_to_text(v), c.identifier) << c.written;
    Result<std::string> content = content_to_text(v);
    EXPECT_EQ(!content.ok(), c.content_refused) << c.written;
    if (content) {
      EXPECT_EQ(*content, c.content) << c.written;
    } else {
      // Only this part of the message is fixed, so other words may stand around it.
      EXPECT_NE(content.message().find("expected string, number or null"), std::string::npos) << content.message();
    }
  }
}

TEST(TextRules, LenientCounts) {
  // Whole numbers that fit in 64 unsigned bits count as they are; 3.0 and 1e2 give 0 because they
  // are written as floats. Strings are trimmed, including the ideographic space, and may carry one
  // plus sign. Overflow gives 0 and not the maximum, so a result of 0 can mean either a real zero
  // or an unusable value.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"12", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"-5", 0},
      {"3.0", 0},
      {"1e2", 0},
      {"\"12\"", 12},
      {"\" 42 \"", 42},
      {"\"\\u3000 7\\n\"", 7},
      {"\"+8\"", 8},
      {"\"++8\"", 0},
      {"\"-8\"", 0},
      {"\"+\"", 0},
      {"\"\"", 0},
      {"\"abc\"", 0},
      {"\"4 2\"", 0},
      {"\"18446744073709551616\"", 0},
      {"true", 0},
      {"null", 0},
      {"[3]", 0},
      {"{\"n\":3}", 0},
  };
  for (const auto& [written, count] : cases) EXPECT_EQ(read_lenient_count(json_of(written)), count) << written;
}

TEST(TextRules, FirstCharsCountsCharactersNotBytes) {
  // The limit is in code points: "a😀b" cut to 2 keeps "a😀", which is 5 bytes. A limit beyond the
  // end returns the whole text.
  const struct {
    std::string_view text;
    std::size_t n;
    std::string_view out;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"接口提示文本", 2, "接口"},
      {"a😀b", 2, "a😀"},
      {"", 4, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.n), c.out) << c.text;
}

}  // namespace
}  // namespace kq::vod
