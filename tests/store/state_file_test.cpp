// The reading and writing rules of state.json, through the real load_state on files in a temporary
// data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "store/helpers.h"
#include "store/state_json.h"
#include "store/store.h"

namespace kq::store {
namespace {

using testing::DataFolder;

// The cases below edit these texts by exact substring, so a change of spacing or of a value here
// breaks those that search for it. The optional members auto_next, auto_next_delay, volume and
// update_auto differ from their defaults (true, 5, 1.0, true), so a value that was dropped on
// reading can be noticed.
constexpr const char* kSettings =
    R"({"speed":1.25,"danmu":false,"ad_filter":true,"history":true,"auto_next":false,"auto_next_delay":7,)"
    R"("tv_mode":true,"font_scale":1.1,"block_classes":["广告","福利"],"volume":0.5,"update_auto":false})";
constexpr const char* kSource =
    R"({"name":"a","api":"http://x/api","format":"json","enabled":true,"label":"L","group":"G","weight":3})";
constexpr const char* kRecord =
    R"({"key":"k","source":"a","id":"1","name":"n","pic":"p","remarks":"r","line":"l","progress":0.5,"ts":10})";

// Builds a whole document around the given parts. The records go into the history, while
// favourites stay empty for the cases that replace that member. The tail follows the settings
// directly, so it needs its own leading comma; an empty tail leaves parses out.
std::string doc(const std::string& sources, const std::string& records, const std::string& settings,
                const std::string& tail = R"(,"parses":[])") {
  return R"({"sources":[)" + sources + R"(],"favorites":[],"history":[)" + records + R"(],"settings":)" +
         settings + tail + "}";
}

// Replaces the first match only. A missing `from` fails the test, because the case would otherwise
// run on the unedited document and prove nothing about its rule.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One file text and whether it must load. A null check means that loading without an error is all
// that is asked.
struct LoadCase {
  const char* what;
  std::string text;
  bool loads;
  std::function<void(const AppState&)> check;  // for loading cases
};

// The loading cases come first, then the refused ones. Reading is lenient about what is absent or
// unknown and strict about what is present: an optional member may be missing but not null, and a
// format is all lower or all upper case. Integers take no fraction, exponent or overflow:
// 2147483648 is one above the i32 maximum and 70000 is above the u16 limit of 65535. A float may
// be written as an integer.
std::vector<LoadCase> load_cases() {
  const std::string base = doc(kSource, kRecord, kSettings);
  return {
      {"the full document", base, true,
       [](const AppState& s) {
         ASSERT_EQ(s.sources.size(), 1u);
         EXPECT_EQ(s.sources[0].format, SourceFormat::json);
         EXPECT_EQ(s.sources[0].weight, 3);
         EXPECT_EQ(s.settings.block_classes, (std::vector<std::string>{"广告", "福利"}));
         EXPECT_EQ(s.settings.auto_next_delay, 7);
         EXPECT_EQ(s.history.at(0).line, "l");
       }},
      {"parses missing", doc(kSource, kRecord, kSettings, ""), true,
       [](const AppState& s) { EXPECT_TRUE(s.parses.empty()); }},
      {"source defaults", doc(R"({"name":"a","api":"u","enabled":false})", kRecord, kSettings), true,
       [](const AppState& s) {
         // Format, label, group and weight were left out and take these defaults. enabled has
         // none: the array without it is among the refused cases.
         const Source& src = s.sources.at(0);
         EXPECT_EQ(src.format, SourceFormat::auto_);
         EXPECT_EQ(src.label, "");
         EXPECT_EQ(src.group, "");
         EXPECT_EQ(src.weight, 0);
         EXPECT_FALSE(src.enabled);
       }},
      {"record without line", replaced(base, R"("line":"l",)", ""), true,
       [](const AppState& s) { EXPECT_EQ(s.history.at(0).line, ""); }},
      {"settings optional members missing",
       doc(kSource, kRecord,
           R"({"speed":1.0,"danmu":true,"ad_filter":false,"history":true,"tv_mode":false,"font_scale":1.0,"block_classes":[]})"),
       true,
       [](const AppState& s) {
         // Volume, auto_next, its delay and update_auto are absent and get defaults. ad_filter is
         // given as false, against a default of true, so a given value must not be overwritten.
         EXPECT_EQ(s.settings.volume, 1.0);
         EXPECT_TRUE(s.settings.auto_next);
         EXPECT_EQ(s.settings.auto_next_delay, 5);
         EXPECT_TRUE(s.settings.update_auto);
         EXPECT_FALSE(s.settings.ad_filter);
       }},
      {"upper-case JSON", replaced(base, R"("format":"json")", R"("format":"JSON")"), true,
       [](const AppState& s) { EXPECT_EQ(s.sources.at(0).format, SourceFormat::json); }},
      {"upper-case XML", replaced(base, R"("format":"json")", R"("format":"XML")"), true,
       [](const AppState& s) { EXPECT_EQ(s.sources.at(0).format, SourceFormat::xml); }},
      {"format as a unit object", replaced(base, R"("format":"json")", R"("format":{"xml":null})"), true,
       [](const AppState& s) { EXPECT_EQ(s.sources.at(0).format, SourceFormat::xml); }},
      {"unknown members at every level",
       replaced(replaced(replaced(base, R"("weight":3)", R"("weight":3,"extra":[1,{"x":2}])"), R"("ts":10)",
                         R"("ts":10,"more":null)"),
                R"("parses":[])", R"("parses":[],"future":{"a":1})"),
       true, [](const AppState& s) { EXPECT_EQ(s.sources.at(0).weight, 3); }},
      {"values outside the commands' ranges",
       replaced(replaced(base, R"("progress":0.5)", R"("progress":2.5)"), R"("font_scale":1.1)",
                R"("font_scale":3.0)"),
       true,
       [](const AppState& s) {
         // The commands refuse such values, but the loader keeps them: it checks types and integer
         // widths, not the ranges of the commands.
         EXPECT_EQ(s.history.at(0).progress, 2.5);
         EXPECT_EQ(s.settings.font_scale, 3.0);
       }},
      {"largest ts and i32 bounds",
       replaced(replaced(base, R"("ts":10)", R"("ts":18446744073709551615)"), R"("weight":3)",
                R"("weight":-2147483648)"),
       true,
       [](const AppState& s) {
         // This is 2^64 - 1. Read through a double it would round to 2^64, so the digits have to
         // be parsed as an unsigned integer.
         EXPECT_EQ(s.history.at(0).ts, 18446744073709551615ull);
         EXPECT_EQ(s.sources.at(0).weight, -2147483648);
       }},
      {"source as an array with trailing defaults left out",
       doc(R"(["a","http://x/api","xml",true])", kRecord, kSettings), true,
       [](const AppState& s) {
         // Array elements fill the members in their written order: name, api, format, enabled,
         // then label, group and weight. Leaving out the last three is allowed; an eighth element
         // is refused.
         EXPECT_EQ(s.sources.at(0).format, SourceFormat::xml);
         EXPECT_EQ(s.sources.at(0).label, "");
       }},
      {"deep nesting inside an ignored member",
       replaced(base, R"("parses":[])", R"("parses":[],"deep":)" + std::string(300, '[') + std::string(300, ']')),
       true, nullptr},
      {"white space around the document", " \r\n\t" + base + "\n\n ", true, nullptr},
      {"float written as an integer", replaced(base, R"("speed":1.25)", R"("speed":2)"), true,
       [](const AppState& s) { EXPECT_EQ(s.settings.speed, 2.0); }},

      {"font_scale missing", replaced(base, R"("font_scale":1.1,)", ""), false, nullptr},
      {"mixed-case Json", replaced(base, R"("format":"json")", R"("format":"Json")"), false, nullptr},
      {"Auto", replaced(base, R"("format":"json")", R"("format":"Auto")"), false, nullptr},
      {"unit object with a value", replaced(base, R"("format":"json")", R"("format":{"json":true})"), false,
       nullptr},
      {"unit object with two members",
       replaced(base, R"("format":"json")", R"("format":{"json":null,"xml":null})"), false, nullptr},
      {"line null", replaced(base, R"("line":"l")", R"("line":null)"), false, nullptr},
      {"label null", replaced(base, R"("label":"L")", R"("label":null)"), false, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF" + base, false, nullptr},
      {"a second value", base + "{}", false, nullptr},
      {"a stray character after the value", base + " x", false, nullptr},
      {"repeated member", replaced(base, R"("weight":3)", R"("weight":3,"weight":4)"), false, nullptr},
      {"weight beyond i32", replaced(base, R"("weight":3)", R"("weight":2147483648)"), false, nullptr},
      {"auto_next_delay beyond u16", replaced(base, R"("auto_next_delay":7)", R"("auto_next_delay":70000)"), false,
       nullptr},
      {"negative ts", replaced(base, R"("ts":10)", R"("ts":-1)"), false, nullptr},
      {"fractional ts", replaced(base, R"("ts":10)", R"("ts":1.5)"), false, nullptr},
      {"ts with an exponent", replaced(base, R"("ts":10)", R"("ts":1e3)"), false, nullptr},
      {"boolean as a number", replaced(base, R"("danmu":false)", R"("danmu":0)"), false, nullptr},
      {"text as a number", replaced(base, R"("pic":"p")", R"("pic":5)"), false, nullptr},
      {"source array too long", doc(R"(["a","u","xml",true,"","",0,"x"])", kRecord, kSettings), false, nullptr},
      {"source array missing a required member", doc(R"(["a","u","xml"])", kRecord, kSettings), false, nullptr},
      {"a comment", replaced(base, R"("favorites":[])", R"("favorites":[]/*x*/)"), false, nullptr},
      {"a trailing comma", replaced(base, R"("favorites":[])", R"("favorites":[1,])"), false, nullptr},
      {"a source that is a text", doc(R"("a")", kRecord, kSettings), false, nullptr},
      {"history missing", replaced(base, R"("history":[)" + std::string(kRecord) + "],", ""), false, nullptr},
      {"top level an array of the wrong length", "[[],[]]", false, nullptr},
      {"empty file", "", false, nullptr},
      {"invalid UTF-8 in a text", replaced(base, R"("pic":"p")", "\"pic\":\"\xC3\x28\""), false, nullptr},
  };
}

// Each case gets its own folder and a new store, so no error or state carries over. A refused text
// must yield the complete default state together with the error, not the parts that were read
// before the fault.
TEST(LoadState, ReadingRules) {
  for (const LoadCase& c : load_cases()) {
    SCOPED_TRACE(c.what);
    DataFolder folder;
    folder.write(c.text);
    StateStore store(folder.state_file());
    const AppState loaded = store.load_state();
    if (c.loads) {
      // The streamed message is evaluated only if the expectation fails, and then the optional
      // holds a value, so it is not dereferenced while empty.
      EXPECT_FALSE(store.read_storage_error().has_value()) << *store.read_storage_error();
      if (c.check) c.check(loaded);
    } else {
      // An empty optional is unequal to any string, so this also fails when no error was recorded.
      EXPECT_EQ(store.read_storage_error(), std::string(kUnparsableState));
      EXPECT_EQ(loaded, default_state());
    }
    EXPECT_EQ(folder.read(), c.text) << "the loader never writes";
  }
}

// Uses parse_state directly, since load_state reports just the fixed kUnparsableState text and the
// detail about the record would be lost.
TEST(LoadState, RefusalNamesTheRecord) {
  const struct {
    std::string text;
    const char* record;
  } cases[] = {
      {"[]", "struct AppState"},
      {doc("5", kRecord, kSettings), "struct Source"},
      {doc(kSource, "true", kSettings), "struct Record"},
      {doc(kSource, kRecord, "null"), "struct Settings"},
      {doc(kSource, kRecord, kSettings, R"(,"parses":["x"])"), "struct ParseApi"},
  };
  for (const auto& c : cases) {
    Result<AppState> parsed = parse_state(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.message().find(c.record), std::string::npos) << parsed.message();
  }
  Result<AppState> bad_format = parse_state(replaced(doc(kSource, kRecord, kSettings), "\"json\"", "\"Json\""));
  ASSERT_FALSE(bad_format.ok());
  const std::string& m = bad_format.message();
  // Positions of the accepted spellings in the message; being sorted means they are listed in this
  // order. The backquotes are part of the search, so `json` is not found inside some other text.
  const auto order = {m.find("`auto`"), m.find("`JSON`"), m.find("`json`"), m.find("`XML`"), m.find("`xml`")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << m;
  // npos is the largest value, so a missing last spelling would still pass as sorted. Counting
  // npos catches it.
  EXPECT_EQ(std::count(order.begin(), order.end(), std::string::npos), 0) << m;
}

// A missing file is an ordinary start: defaults and no error. A path that exists but cannot be
// read also gives defaults, but must record an error.
TEST(LoadState, MissingAndUnreadableFiles) {
  {
    DataFolder folder;  // no folder, no file
    StateStore store(folder.state_file());
    EXPECT_EQ(store.load_state(), default_state());
    EXPECT_FALSE(store.read_storage_error().has_value());
  }
  {
    DataFolder folder;  // state.json is a folder
    // A folder in place of the file makes the read fail for every user, root included, which
    // removed permissions would not.
    std::filesystem::create_directories(folder.state_file());
    StateStore store(folder.state_file());
    EXPECT_EQ(store.load_state(), default_state());
    const std::optional<std::string> guard = store.read_storage_error();
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(guard->starts_with(kReadFailedPrefix)) << *guard;
    EXPECT_GT(guard->size(), kReadFailedPrefix.size()) << "carries the system's error text";
    EXPECT_TRUE(std::filesystem::is_directory(folder.state_file()));
  }
}

// The exact text pins the member order, the lack of white space, the decimal point in whole floats
// (1.0, not 1) and non-ASCII letters written as they are, not as escapes.
TEST(WriteState, DefaultStateIsTheOneLineForm) {
  EXPECT_EQ(write_state(default_state()),
            R"({"sources":[],"favorites":[],"history":[],"settings":{"speed":1.0,"danmu":true,"ad_filter":true,)"
            R"("history":true,"auto_next":true,"auto_next_delay":5,"tv_mode":false,"font_scale":1.0,)"
            R"("block_classes":["广告"],"volume":1.0,"update_auto":true},"parses":[]})");
}

TEST(WriteState, RoundTripsAndNormalisesOnSave) {
  // Upper-case formats, missing optional members and unknown members come back in the written form.
  const std::string text = doc(R"({"name":"a\"\\\n","api":"u","format":"XML","enabled":true,"zzz":1})",
                               replaced(kRecord, R"("line":"l",)", ""), kSettings, "");
  Result<AppState> parsed = parse_state(text);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  const std::string written = write_state(*parsed);
  // The closing brace in the pattern shows that weight is written last, with nothing after it.
  EXPECT_NE(written.find(R"("format":"xml","enabled":true,"label":"","group":"","weight":0})"), std::string::npos);
  EXPECT_NE(written.find(R"("remarks":"r","line":"","progress":0.5,"ts":10})"), std::string::npos);
  // The input had no parses member at all, yet the written form includes an empty one.
  EXPECT_TRUE(written.ends_with(R"("update_auto":false},"parses":[]})")) << written;
  EXPECT_EQ(written.find("zzz"), std::string::npos);
  Result<AppState> again = parse_state(written);
  ASSERT_TRUE(again.ok());
  // The name holds a quote, a backslash and a line feed, so equality after the second parse also
  // shows that escaping loses nothing.
  EXPECT_EQ(*again, *parsed);
}

}  // namespace
}  // namespace kq::store
