/*
 * Pins down what the JSON parser accepts, how it stores values and how it words its refusals. Most
 * tests run a table of texts through parse and compare either the resulting Value or the start and
 * end of the error message. Values carry byte offsets into the text, while messages carry lines
 * and columns; position_of turns the first into the second. The nesting tests then drive the depth
 * limit from both sides and work on trees far deeper than recursion could be expected to handle.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "json/write.h"

namespace kq::json {
namespace {

// The message is matched at its start and the place at its end, so wording between the two may
// change without breaking a row.
struct Refusal {
  const char* name;
  std::string text;
  const char* message;  // expected start of the error text
  const char* where;    // expected " at line L column C"
};

TEST(JsonParse, RefusesMalformedTextWithPosition) {
  // Columns start at 1 and count characters, not bytes: in ["中文", x] the x is byte 12 but column
  // 8. Input that ends too early is reported one past its last character, so "[1," gives column 4.
  // A bad surrogate or bad UTF-8 is reported where the escape or character begins, and an
  // overflowing number at its first digit.
  const Refusal cases[] = {
      {"bom", "\xEF\xBB\xBF{}", "byte-order mark", " at line 1 column 1"},
      {"second value", "{} {}", "trailing characters", " at line 1 column 4"},
      {"second value after newline", "[1]\n2", "trailing characters", " at line 2 column 1"},
      {"trailing comma in array", "[1,]", "trailing comma", " at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma", " at line 1 column 8"},
      {"single quotes", "['a']", "expected value", " at line 1 column 2"},
      {"comment", "{\n  // x\n}", "key must be a string", " at line 2 column 3"},
      {"missing colon", "{\"a\" 1}", "expected `:`", " at line 1 column 6"},
      {"missing comma", "[1 2]", "expected `,` or `]`", " at line 1 column 4"},
      {"unclosed", "[1,", "EOF while parsing", " at line 1 column 4"},
      {"empty", "", "EOF while parsing a value", " at line 1 column 1"},
      {"leading zero", "01", "invalid number", " at line 1 column 2"},
      {"bare minus", "[-]", "invalid number", " at line 1 column 3"},
      {"dot without digits", "1.", "invalid number", " at line 1 column 3"},
      {"exponent without digits", "1e+", "invalid number", " at line 1 column 4"},
      {"overflowing float", "1e400", "number out of range", " at line 1 column 1"},
      {"control char in string", "\"a\tb\"", "control character", " at line 1 column 3"},
      {"bad escape", "\"\\x\"", "invalid escape", " at line 1 column 3"},
      {"lone high surrogate", "\"\\ud800\"", "unpaired surrogate", " at line 1 column 2"},
      {"high surrogate then letter", "\"\\ud800\\u0041\"", "unpaired surrogate", " at line 1 column 2"},
      {"lone low surrogate", "\"\\udc00\"", "lone trailing surrogate", " at line 1 column 2"},
      {"invalid utf8 byte", "\"\xFF\"", "invalid UTF-8", " at line 1 column 2"},
      {"truncated utf8", "\"\xE4\xB8\"", "invalid UTF-8", " at line 1 column 2"},
      {"overlong utf8", "\"\xC0\xAF\"", "invalid UTF-8", " at line 1 column 2"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8", " at line 1 column 2"},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid UTF-8", " at line 1 column 2"},
      {"column counts characters", "[\"中文\", x]", "expected value", " at line 1 column 8"},
      {"True capitalised", "True", "expected value", " at line 1 column 1"},
      {"truncated literal", "nul", "EOF while parsing a value", " at line 1 column 4"},
  };
  for (const Refusal& c : cases) {
    Result<Value> r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    // A search from the end limited to position 0 can only match at the start, so this is a prefix
    // test.
    EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << c.name << ": " << r.message();
    const std::string& m = r.message();
    const std::string where = c.where;
    // Without this guard the subtraction below would wrap for a short message and substr would
    // throw.
    ASSERT_GE(m.size(), where.size()) << c.name;
    EXPECT_EQ(m.substr(m.size() - where.size()), where) << c.name << ": " << m;
  }
}

TEST(JsonParse, ReadsStringsAndEscapes) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"中文 \xF0\x9F\x98\x80\"", "中文 \xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    Result<Value> r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->as_string(), c.expected) << c.text;
  }
}

// The kind depends on spelling and range. "3.0" and "1e2" are floating although whole, and an
// integer outside 64 bits falls back to floating: 18446744073709551615 is the last unsigned one.
// Too small a number becomes 0.0, whereas 1e400 is refused in the table of refusals.
TEST(JsonParse, NumbersKeepHowTheyWereWritten) {
  const struct {
    const char* text;
    NumberKind kind;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } cases[] = {
      {"0", NumberKind::unsigned_int, 0, 0, 0.0},
      {"-0", NumberKind::unsigned_int, 0, 0, 0.0},
      {"18446744073709551615", NumberKind::unsigned_int, 18446744073709551615ull, 0, 18446744073709551615.0},
      {"18446744073709551616", NumberKind::floating, 0, 0, 18446744073709551616.0},
      {"-9223372036854775808", NumberKind::negative_int, 0, INT64_MIN, -9223372036854775808.0},
      {"-9223372036854775809", NumberKind::floating, 0, 0, -9223372036854775809.0},
      {"-7", NumberKind::negative_int, 0, -7, -7.0},
      {"3.0", NumberKind::floating, 0, 0, 3.0},
      {"1e2", NumberKind::floating, 0, 0, 100.0},
      {"-1.5E-3", NumberKind::floating, 0, 0, -0.0015},
      {"1e-400", NumberKind::floating, 0, 0, 0.0},
      {"0.1", NumberKind::floating, 0, 0, 0.1},
  };
  for (const auto& c : cases) {
    Result<Value> r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    ASSERT_TRUE(r->is_number()) << c.text;
    const Number& n = r->as_number();
    EXPECT_EQ(n.kind, c.kind) << c.text;
    // The double is filled for integers too. 18446744073709551615 and the next integer round to
    // the same double, so the kind alone tells those two rows apart.
    EXPECT_EQ(n.d, c.d) << c.text;
    // The integer fields are compared only for the matching kind; the zeros in other rows are
    // fillers.
    if (c.kind == NumberKind::unsigned_int) {
      EXPECT_EQ(n.u, c.u) << c.text;
    }
    if (c.kind == NumberKind::negative_int) {
      EXPECT_EQ(n.i, c.i) << c.text;
    }
  }
}

TEST(JsonParse, ObjectsKeepOrderDuplicatesAndOffsets) {
  Result<Value> r = parse(" {\"b\":1,\n\"a\":[true,null],\"b\":\"x\"} \r\n\t");
  ASSERT_TRUE(r.ok()) << r.message();
  const Object& o = r->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  // With a repeated key, find returns the first member, as a pointer into the object itself and
  // not to a copy.
  EXPECT_EQ(r->find("b"), &o[0].value);
  EXPECT_EQ(r->find("zz"), nullptr);
  EXPECT_EQ(r->offset(), 1u);
  // Offsets are bytes from the start of the text, leading space included: the brace is at 1, the
  // newline at 8, the array at 13 and null at 19.
  EXPECT_EQ(o[1].value.offset(), 13u);
  EXPECT_EQ(o[1].value.as_array()[1].offset(), 19u);
  EXPECT_TRUE(o[1].value.as_array()[1].is_null());
}

// The innermost pair is an empty array and counts as a level, so nested_arrays(1) is "[]" with
// depth 1.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, NestingLimit) {
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)).ok());
  Result<Value> deep = parse(nested_arrays(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  // The error points at the bracket that opens the level too many: column 129 is the 129th
  // bracket, so the limit is 128.
  EXPECT_NE(deep.message().find("recursion limit exceeded at line 1 column 129"), std::string::npos)
      << deep.message();
  // Objects count as levels too.
  std::string objects;
  // kMaxDepth objects around one empty array make kMaxDepth + 1 levels, which the default refuses
  // and a limit raised by one accepts.
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "[]";
  objects += std::string(kMaxDepth, '}');
  EXPECT_FALSE(parse(objects).ok());
  EXPECT_TRUE(parse(objects, ParseOptions{kMaxDepth + 1}).ok());
}

TEST(JsonParse, VeryDeepInputIsRefusedOrHeldWithoutCrash) {
  const std::string text = nested_arrays(100000);
  EXPECT_FALSE(parse(text).ok());
  // With the limit lifted the tree is built, measured, compared, written and torn down iteratively.
  Result<Value> r = parse(text, ParseOptions{1000000});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->depth(), 100000u);
  EXPECT_EQ(write_compact(*r), text);
  Value copy = *r;
  EXPECT_TRUE(copy == *r);
  // The two trees differ only at the innermost level, so the comparison has to go all the way down
  // to find it. The assignment also tears down the earlier deep copy.
  copy = parse(nested_arrays(99999), ParseOptions{1000000}).value();
  EXPECT_FALSE(copy == *r);
}

TEST(JsonParse, PositionOfCountsLinesAndCharacters) {
  const std::string text = "ab\n中c\nx";
  const struct {
    std::size_t offset, line, column;
  } cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {6, 2, 2}, {7, 2, 3}, {8, 3, 1}, {99, 3, 2}};
  for (const auto& c : cases) {
    const TextPosition p = position_of(text, c.offset);
    EXPECT_EQ(p.line, c.line) << c.offset;
    EXPECT_EQ(p.column, c.column) << c.offset;
  }
}

}  // namespace
}  // namespace kq::json
