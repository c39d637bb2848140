/*
 * Checks the number, string and whole-document writers in two ways: against exact expected text,
 * and by parsing the output again and comparing it with what went in. The tables pin down the
 * chosen notation, while the generated doubles and the sample files cover values nobody listed.
 * The tests share no state, and the samples are read from the folder named by KQ_FIXTURES_DIR.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "json/parse.h"

namespace kq::json {
namespace {

// The JSON form must keep a mark of being a float, so 3.0 gives "3.0", while the plain form gives
// "3". The rows also fix where the JSON form turns to an exponent: 1e15 is still written out but
// 1e16 is not, and 0.00001 is but 0.0000015 is not.
TEST(JsonWrite, FloatForms) {
  const struct {
    double d;
    const char* json;
    const char* plain;
  } cases[] = {
      {3.0, "3.0", "3"},
      {1500.0, "1500.0", "1500"},
      {12.5, "12.5", "12.5"},
      {0.5, "0.5", "0.5"},
      {0.00025, "0.00025", "0.00025"},
      {0.00001, "0.00001", "0.00001"},
      {0.0000015, "1.5e-6", "0.0000015"},
      {1e16, "1e+16", "10000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e21, "1e+21", "1000000000000000000000"},
      {123456789012345680.0, "1.2345678901234568e+17", "123456789012345680"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e+308", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.d), c.json) << c.json;
    // The smallest and largest doubles have no plain text listed, so only their JSON form is
    // checked.
    if (c.plain) {
      EXPECT_EQ(format_float_plain(c.d), c.plain) << c.json;
    }
  }
  // JSON has no notation for NaN or infinity.
  EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "null");
}

// Every float written reads back as the same double and as a float, never as an integer.
TEST(JsonWrite, FloatsReadBackExactly) {
  // A xorshift generator with a fixed, nonzero start: each run tests the same bit patterns, and
  // the state can't get stuck at zero.
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double d;
    static_assert(sizeof d == sizeof bits);
    std::memcpy(&d, &bits, sizeof d);
    // Patterns with all exponent bits set are infinities or NaNs, which are written as null and
    // would not read back as numbers.
    if (!std::isfinite(d)) continue;
    const std::string text = format_float(d);
    Result<Value> r = parse(text);
    ASSERT_TRUE(r.ok()) << text;
    ASSERT_EQ(r->as_number().kind, NumberKind::floating) << text;
    ASSERT_EQ(r->as_number().d, d) << text;
    // -0.0 == 0.0 holds, so the comparison above would miss a lost minus sign.
    ASSERT_EQ(std::signbit(r->as_number().d), std::signbit(d)) << text;
    const std::string plain = format_float_plain(d);
    double back = 0;
    auto res = std::from_chars(plain.data(), plain.data() + plain.size(), back);
    // from_chars stops at the first character it can't use, so the end pointer shows that the
    // whole text was one number.
    ASSERT_EQ(res.ptr, plain.data() + plain.size()) << plain;
    ASSERT_EQ(back, d) << plain;
    ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
  }
}

TEST(JsonWrite, EscapesOnlyWhatJsonNeeds) {
  const struct {
    // A std::string with a given length, because one case contains a NUL byte at which a C string
    // would end.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"中文😀", "\"中文😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
    Result<Value> back = parse(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(back->as_string(), c.in);
  }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  const char* text = R"({"sites":[],"parses":[{"name":"a","n":[1,-2,3.0,true,null]},{}],"o":{"k":"v"}})";
  Result<Value> v = parse(text);
  ASSERT_TRUE(v.ok()) << v.message();
  // The input is already in compact form, so equal text also proves that member order and the
  // float 3.0 survive.
  EXPECT_EQ(write_compact(*v), text);
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"sites\": [],\n"
            "  \"parses\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"n\": [\n"
            "        1,\n"
            "        -2,\n"
            "        3.0,\n"
            "        true,\n"
            "        null\n"
            "      ]\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"o\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
  // The largest unsigned and smallest signed 64-bit values: neither fits the other type, and a
  // detour through double would round the first.
  EXPECT_EQ(write_compact(Value(Number::from_unsigned(18446744073709551615ull))), "18446744073709551615");
  EXPECT_EQ(write_compact(Value(Number::from_signed(INT64_MIN))), "-9223372036854775808");
}

// A file that can't be opened gives an empty string, which the caller's check for empty text
// reports.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The real-world samples that are strict JSON parse, and both writers' output reads back equal.
TEST(JsonWrite, FixturesRoundTrip) {
  const std::filesystem::path root = KQ_FIXTURES_DIR;
  const struct {
    const char* file;
    bool strict;
  } cases[] = {
      {"maccms/m10_doc_list.json", true},      {"maccms/m10_doc_detail.json", true},
      {"maccms/okzy_detail_raw.json", true},   {"tvbox/catvod_config.json", true},
      {"tvbox/gao_0707_multi_repo.json", true}, {"tvbox/gao_0821.json", true},
      {"tvbox/wdxwang_checker_tvbox.json", true}, {"tvbox/qist_vod_commented.json", false},
  };
  for (const auto& c : cases) {
    const std::string text = read_file(root / c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    Result<Value> v = parse(text);
    ASSERT_EQ(v.ok(), c.strict) << c.file << ": " << (v.ok() ? "" : v.message());
    // A file that isn't strict JSON only has to be refused; there is no value to write.
    if (!c.strict) continue;
    for (const std::string& out : {write_compact(*v), write_pretty(*v)}) {
      Result<Value> back = parse(out);
      ASSERT_TRUE(back.ok()) << c.file << ": " << back.message();
      EXPECT_TRUE(*back == *v) << c.file;
      EXPECT_EQ(write_compact(*back), write_compact(*v)) << c.file;
    }
  }
}

}  // namespace
}  // namespace kq::json
