/*
 * Checks the layer that turns JSON into C++ structs and back. A Shape lists the members of a
 * struct, and a Codec gives a type its own form; both have to be specialised before the first read
 * or write that uses them. The tests call read for text, from_value for a parsed Value and
 * to_value for writing, using small structs that cover required members, defaults, optionals,
 * enums, nesting and free-form JSON. Refusals are mostly compared as whole texts, so a change in
 * wording or position shows up here.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json/write.h"

namespace kq::json::test {

enum class Format { automatic, json, xml };

// The initial values matter for objects built in code. Whether a member may be missing from the
// JSON is decided by the Shape: enabled starts as true here, yet a text without it is refused.
struct Site {
  std::string name;
  std::string api;
  Format format = Format::automatic;
  bool enabled = true;
  std::string label;
  std::int32_t weight = 0;
};

struct Prefs {
  double speed = 1.0;
  std::uint16_t delay = 5;
  std::vector<std::string> words;
  double volume = 1.0;
};

// kind is empty both when the member is missing and when it is null. extra keeps whatever JSON
// stands there, unread, and is null when the member is missing.
struct Entry {
  std::string key;
  double progress = 0;
  std::uint64_t ts = 0;
  std::optional<std::int64_t> kind;
  Value extra;
};

struct Whole {
  std::vector<Site> sites;
  Prefs prefs;
  std::vector<Entry> entries;
};

}  // namespace kq::json::test

using kq::json::test::Entry;
using kq::json::test::Format;
using kq::json::test::Prefs;
using kq::json::test::Site;
using kq::json::test::Whole;

namespace kq::json::test {
// This order is also the order in which a refusal lists the names: `auto`, `json`, `xml`. Names
// are matched exactly, so "Json" is unknown.
inline constexpr std::array<EnumName<Format>, 3> kFormatNames{
    {{"auto", Format::automatic}, {"json", Format::json}, {"xml", Format::xml}}};
}  // namespace kq::json::test

template <>
struct kq::json::Codec<Format> : kq::json::EnumCodec<Format, kq::json::test::kFormatNames> {};

// A member with its own form: a count given as a number or as a text holding one.
struct LooseCount {
  std::int64_t n = 0;
};

// Reading accepts two spellings but writing has one, so a count read from "12" is written back as
// 12.
template <>
struct kq::json::Codec<LooseCount> {
  static kq::Result<LooseCount> read(const Value& v) {
    if (v.is_string()) {
      // The text is parsed as JSON in its own right, so "12" becomes a number. Text that does not
      // parse, or holds something other than an integer, gets the message below, which quotes the
      // outer string and not the inner parse error.
      Result<Value> inner = parse(v.as_string());
      if (inner && inner->is_number() && inner->as_number().is_integer()) return LooseCount{inner->as_number().i};
      return make_error(invalid_value_message(v, "a count"));
    }
    // Anything but a string goes through the normal integer reader, so 1.5 or null is refused with
    // the usual "expected i64" wording.
    Result<std::int64_t> n = from_value<std::int64_t>(v);
    if (!n) return n.error();
    return LooseCount{*n};
  }
  static Value write(const LooseCount& c) { return Value(Number::from_signed(c.n)); }
};

struct Counted {
  LooseCount count;
};

template <>
struct kq::json::Shape<Counted> {
  static constexpr std::string_view name = "Counted";
  static constexpr auto members = std::make_tuple(member("count", &Counted::count));
};

// The order here is both the order of writing and the position in the array form. member without a
// default is required; a given default or defaulted lets it be left out. An array can leave out
// only trailing members, so enabled in fourth place makes the range 4 to 6, although format also
// has a default. A default covers a missing member and not a null: a null label is refused.
template <>
struct kq::json::Shape<Site> {
  static constexpr const char* name = "Site";
  static constexpr auto members = std::make_tuple(
      member("name", &Site::name), member("api", &Site::api), member("format", &Site::format, Format::automatic),
      member("enabled", &Site::enabled), member("label", &Site::label, ""), defaulted("weight", &Site::weight));
};

// speed and words are required; delay and volume fall back to the values given here, which repeat
// the initial values of the struct.
template <>
struct kq::json::Shape<Prefs> {
  static constexpr const char* name = "Prefs";
  static constexpr auto members =
      std::make_tuple(member("speed", &Prefs::speed), member("delay", &Prefs::delay, 5),
                      member("words", &Prefs::words), member("volume", &Prefs::volume, 1.0));
};

template <>
struct kq::json::Shape<Entry> {
  static constexpr const char* name = "Entry";
  static constexpr auto members =
      std::make_tuple(member("key", &Entry::key), member("progress", &Entry::progress), member("ts", &Entry::ts),
                      defaulted("kind", &Entry::kind), defaulted("extra", &Entry::extra));
};

// entries may be missing, which leaves the list empty; sites and prefs must be there, and a null
// prefs is refused.
template <>
struct kq::json::Shape<Whole> {
  static constexpr const char* name = "Whole";
  static constexpr auto members = std::make_tuple(member("sites", &Whole::sites), member("prefs", &Whole::prefs),
                                                  defaulted("entries", &Whole::entries));
};

namespace kq::json {
namespace {

using test::Entry;

TEST(JsonRecord, ReadsObjectsAndArraysWithDefaults) {
  // Members may come in a different order from the Shape, and the unknown "extra" is skipped
  // together with its nested content.
  Result<Site> a = read<Site>(R"({"enabled":false,"api":"http://x","name":"n","extra":{"deep":[1,{"q":null}]}})");
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->api, "http://x");
  EXPECT_EQ(a->format, Format::automatic);
  EXPECT_FALSE(a->enabled);
  EXPECT_EQ(a->label, "");
  EXPECT_EQ(a->weight, 0);

  // In the array form the position decides: the third element is the format, the last the weight.
  Result<Site> b = read<Site>(R"(["n","a","xml",true,"L",-3])");
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(b->format, Format::xml);
  EXPECT_EQ(b->label, "L");
  EXPECT_EQ(b->weight, -3);

  Result<Site> c = read<Site>(R"(["n","a","json",true])");  // trailing defaults left out
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->format, Format::json);
  EXPECT_EQ(c->weight, 0);

  // A whole number is accepted for a double, so 2 is read as 2.0. The reverse does not hold: 1.5
  // is refused for an integer.
  Result<Prefs> p = read<Prefs>(R"({"speed":2,"words":["广告"]})");
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->speed, 2.0);
  EXPECT_EQ(p->delay, 5);
  EXPECT_EQ(p->volume, 1.0);
  EXPECT_EQ(p->words, std::vector<std::string>{"广告"});

  Result<Entry> e = read<Entry>(R"({"key":"k","progress":2.5,"ts":18446744073709551615,"kind":null})");
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->progress, 2.5);
  // 18446744073709551615 is the largest 64-bit unsigned value and would not survive a detour
  // through double.
  EXPECT_EQ(e->ts, 18446744073709551615ull);
  EXPECT_FALSE(e->kind.has_value());
  EXPECT_TRUE(e->extra.is_null());
  Result<Entry> e2 = read<Entry>(R"({"key":"k","progress":0,"ts":1,"kind":-4,"extra":{"a":[1]}})");
  ASSERT_TRUE(e2.ok()) << e2.message();
  EXPECT_EQ(e2->kind, std::optional<std::int64_t>(-4));
  EXPECT_EQ(write_compact(e2->extra), R"({"a":[1]})");
}

struct Refusal {
  const char* name;
  const char* text;
  const char* message;  // the whole expected error text
};

TEST(JsonRecord, RefusalsNameTheProblemAndPlace) {
  const Refusal cases[] = {
      {"duplicate listed member", "{\"name\":\"a\",\n\"api\":\"b\",\"enabled\":true,\"name\":\"c\"}",
       "duplicate field `name` at line 2 column 33"},
      {"missing required member", R"({"name":"a","enabled":true})", "missing field `api` at line 1 column 1"},
      {"null for a text with a default", R"({"name":"a","api":"b","enabled":true,"label":null})",
       "invalid type: null, expected a string at line 1 column 46"},
      {"null for a text", R"({"name":null})", "invalid type: null, expected a string at line 1 column 9"},
      {"number for a boolean", R"({"name":"a","api":"b","enabled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 33"},
      {"i32 too large", R"(["a","b","auto",true,"",2147483648])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 25"},
      {"i32 too small", R"(["a","b","auto",true,"",-2147483649])",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 25"},
      {"i32 fraction", R"(["a","b","auto",true,"",1.5])",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 25"},
      {"i32 written with exponent", R"(["a","b","auto",true,"",1e2])",
       "invalid type: floating point `100.0`, expected i32 at line 1 column 25"},
      {"array too long", R"(["a","b","auto",true,"",1,2])",
       "invalid length 7, expected struct Site with 4 to 6 elements at line 1 column 1"},
      {"array too short", R"(["a","b","auto"])",
       "invalid length 3, expected struct Site with 4 to 6 elements at line 1 column 1"},
      {"not a record", R"("site")", "invalid type: string \"site\", expected struct Site at line 1 column 1"},
      {"enum name in wrong case", R"(["a","b","Json",true])",
       "unknown variant `Json`, expected one of `auto`, `json`, `xml` at line 1 column 10"},
      {"bad syntax in a skipped member", R"({"name":"a","api":"b","enabled":true,"zz":[1,]})",
       "trailing comma at line 1 column 46"},
      {"second value", R"({"name":"a","api":"b","enabled":true} x)", "trailing characters at line 1 column 39"},
  };
  for (const Refusal& c : cases) {
    Result<Site> r = read<Site>(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
}

TEST(JsonRecord, LongTextsAreCutInRefusals) {
  std::string many;
  for (int i = 0; i < 100; ++i) many += "中";
  Result<Site> r = read<Site>(R"({"name":"a","api":"b","enabled":")" + many + "\"}");
  ASSERT_FALSE(r.ok());
  // The quoted text stops after 26 characters, which is 78 bytes since 中 takes three. The cut
  // falls between characters and the ellipsis follows the closing quote. The position still refers
  // to the full input.
  EXPECT_EQ(r.message(),
            "invalid type: string \"" + many.substr(0, 26 * 3) + "\"…, expected a boolean at line 1 column 33");
}

TEST(JsonRecord, CodecsGiveTheirOwnFormAndPlace) {
  const struct {
    const char* text;
    const char* expected;  // written form, or the refusal
  } cases[] = {
      {R"({"count":"12"})", R"({"count":12})"},
      {R"({"count":-3})", R"({"count":-3})"},
      {R"([7])", R"({"count":7})"},
      {R"({"count":"x"})", "invalid value: string \"x\", expected a count at line 1 column 10"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {R"({"count":null})", "invalid type: null, expected i64 at line 1 column 10"},
      {R"([])", "invalid length 0, expected struct Counted with 1 element at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Result<Counted> r = read<Counted>(c.text);
    // One column serves both outcomes: a successful read is compared in its written form, a
    // refused one by its message. A row that succeeds where a refusal is expected therefore fails
    // too.
    EXPECT_EQ(r.ok() ? write_compact(to_value(*r)) : r.message(), c.expected) << c.text;
  }
}

// Each range is tried on both sides of its edge: 65535 fits the 16-bit delay and 65536 does not.
// 5.0 is refused because of its spelling, and "5" because a text is not converted.
TEST(JsonRecord, IntegerRanges) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"speed":1,"words":[],"delay":65535})", true},
      {R"({"speed":1,"words":[],"delay":0})", true},
      {R"({"speed":1,"words":[],"delay":65536})", false},
      {R"({"speed":1,"words":[],"delay":70000})", false},
      {R"({"speed":1,"words":[],"delay":-1})", false},
      {R"({"speed":1,"words":[],"delay":5.0})", false},
      {R"({"speed":1,"words":[],"delay":"5"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read<Prefs>(c.text).ok(), c.ok) << c.text;

  // 18446744073709551616 is already floating when it leaves the parser, so the unsigned ts refuses
  // it. For the signed kind the lowest 64-bit value passes and 9223372036854775808, one above the
  // highest, does not. Being optional does not loosen the type: true is refused for kind.
  const struct {
    const char* text;
    bool ok;
  } ts_cases[] = {
      {R"({"key":"k","progress":1,"ts":0})", true},
      {R"({"key":"k","progress":1,"ts":18446744073709551615})", true},
      {R"({"key":"k","progress":1,"ts":18446744073709551616})", false},
      {R"({"key":"k","progress":1,"ts":-1})", false},
      {R"({"key":"k","progress":1,"ts":1.5})", false},
      {R"({"key":"k","progress":1,"ts":1,"kind":-9223372036854775808})", true},
      {R"({"key":"k","progress":1,"ts":1,"kind":9223372036854775808})", false},
      {R"({"key":"k","progress":1,"ts":1,"kind":true})", false},
      {R"({"key":"k","progress":"1","ts":1})", false},
  };
  for (const auto& c : ts_cases) EXPECT_EQ(read<Entry>(c.text).ok(), c.ok) << c.text;
}

// The message names the record that was expected at the failing spot, not the outer Whole, while
// the position counts from the start of the entire text: the 7 is at column 49.
TEST(JsonRecord, NestedErrorsNameTheInnerRecord) {
  Result<Whole> r = read<Whole>(R"({"sites":[{"name":"a","api":"b","enabled":true},7],"prefs":{"speed":1,"words":[]}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "invalid type: integer `7`, expected struct Site at line 1 column 49");
  Result<Whole> w = read<Whole>(R"({"sites":[],"prefs":null})");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.message(), "invalid type: null, expected struct Prefs at line 1 column 21");
  Result<Whole> lst = read<Whole>(R"({"sites":{},"prefs":{"speed":1,"words":[]}})");
  ASSERT_FALSE(lst.ok());
  EXPECT_EQ(lst.message(), "invalid type: map, expected a sequence at line 1 column 10");
}

std::string nest_in_extra(std::size_t levels) {
  // Whole(1) > entries(2) > Entry(3) > extra: `levels` more
  return R"({"sites":[],"prefs":{"speed":1,"words":[]},"entries":[{"key":"k","progress":0,"ts":0,"extra":)" +
         std::string(levels, '[') + std::string(levels, ']') + "}]}";
}

// "zz" is not a member of Whole, so the reader steps over this value without building it.
std::string nest_in_skipped(std::size_t levels) {
  return R"({"sites":[],"prefs":{"speed":1,"words":[]},"zz":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}";
}

TEST(JsonRecord, DepthCountsWhatIsTakenApart) {
  // Three levels are used up before extra, so kMaxDepth - 3 more reach the limit exactly, and one
  // more is refused.
  EXPECT_TRUE(read<Whole>(nest_in_extra(kMaxDepth - 3)).ok());
  Result<Whole> deep = read<Whole>(nest_in_extra(kMaxDepth - 2));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message().rfind("recursion limit exceeded at line 1 column", 0), 0u) << deep.message();
  // Skipped members are still checked as JSON but are not taken apart.
  EXPECT_TRUE(read<Whole>(nest_in_skipped(100000)).ok());
  std::string broken = nest_in_skipped(100000);
  // The text ends in "]}", so the comma lands before the outermost closing bracket. The reader has
  // to follow the skipped value through its whole depth to notice it.
  broken.insert(broken.size() - 2, ",");
  EXPECT_FALSE(read<Whole>(broken).ok());
  // A deep text where a record is expected is refused where the record reader stops, without a crash.
  EXPECT_FALSE(read<Whole>(std::string(100000, '[') + std::string(100000, ']')).ok());
  // A plain parse keeps the limit for everything.
  EXPECT_FALSE(parse(nest_in_skipped(kMaxDepth)).ok());
}

// Members that still hold their defaults are written as well, such as an empty label or a null
// extra. Doubles keep a fraction, so 1 comes out as 1.0 and is read back as floating.
TEST(JsonRecord, WritesEveryMemberInDeclarationOrder) {
  Whole w;
  Site s;
  s.name = "名";
  s.api = "http://a/\"q\"";
  s.format = Format::xml;
  s.weight = -2;
  w.sites.push_back(s);
  w.prefs.words = {"广告"};
  Entry e;
  e.key = "k";
  e.ts = 18446744073709551615ull;
  e.kind = 3;
  w.entries.push_back(e);
  const std::string out = write_compact(to_value(w));
  EXPECT_EQ(out,
            R"({"sites":[{"name":"名","api":"http://a/\"q\"","format":"xml","enabled":true,"label":"","weight":-2}],)"
            R"("prefs":{"speed":1.0,"delay":5,"words":["广告"],"volume":1.0},)"
            R"("entries":[{"key":"k","progress":0.0,"ts":18446744073709551615,"kind":3,"extra":null}]})");
  Result<Whole> back = read<Whole>(out);
  ASSERT_TRUE(back.ok()) << back.message();
  // Comparing the text written again covers every member without needing an equality operator on
  // the structs. The indented form must lead to the same result.
  EXPECT_EQ(write_compact(to_value(*back)), out);
  Result<Whole> from_pretty = read<Whole>(write_pretty(to_value(w)));
  ASSERT_TRUE(from_pretty.ok()) << from_pretty.message();
  EXPECT_EQ(write_compact(to_value(*from_pretty)), out);
}

// A Value knows its byte offset but not the text, so a line and column can be given only when the
// text is passed along. It has to be the text the Value was parsed from; here the 1 follows eight
// characters and is at column 9.
TEST(JsonRecord, FromValueWithoutTextHasNoPosition) {
  Result<Value> v = parse(R"({"name":1})");
  ASSERT_TRUE(v.ok());
  Result<Site> r = from_value<Site>(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(from_value<Site>(*v, R"({"name":1})").message(),
            "invalid type: integer `1`, expected a string at line 1 column 9");
}

// Entries that do not read as a Site are dropped as long as at least one does: in the third row 5,
// the incomplete object and the short array go, and "a" stays. null and an empty list give an
// empty result. If no entry of a filled list can be read, the result is an error that quotes the
// first refusal, here the one for 1. A map is refused outright.
TEST(JsonRecord, LenientList) {
  const struct {
    const char* text;
    bool ok;
    std::vector<std::string> names;
    const char* error_prefix;
  } cases[] = {
      {"null", true, {}, nullptr},
      {"[]", true, {}, nullptr},
      {R"([{"name":"a","api":"x","enabled":true},5,{"name":"b"},["c","y",true]])", true, {"a"}, nullptr},
      {R"([["c","y","xml",true],{"name":"d","api":"z","enabled":false}])", true, {"c", "d"}, nullptr},
      {R"([1,2])", false, {}, "没有可解析的记录: invalid type: integer `1`, expected struct Site"},
      {R"({"name":"a"})", false, {}, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    Result<Value> v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    Result<std::vector<Site>> r = read_lenient_list<Site>(*v);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    // A refused row has no list to look at, and the accepted rows have no error_prefix, so the two
    // paths must stay apart.
    if (!c.ok) {
      EXPECT_EQ(r.message().rfind(c.error_prefix, 0), 0u) << r.message();
      continue;
    }
    std::vector<std::string> names;
    for (const Site& s : *r) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << c.text;
  }
}

}  // namespace
}  // namespace kq::json
