// TVBox import into a store on a temporary data folder: real configurations and small cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/helpers.h"
#include "store/commands.h"
#include "store/helpers.h"
#include "store/state_json.h"
#include "tvbox/tvbox.h"

namespace kq::tvbox {
namespace {

using store::AppState;
using store::Source;
using store::SourceFormat;
using store::StateStore;
using store::testing::DataFolder;
using store::testing::record;
using store::testing::source;

// Runs import_tvbox on whole configurations and on small hand-written ones, and compares the
// report, the store's snapshot and the saved state file with what is expected. An ImportStore
// holds a data folder, a store and a count of hook calls, so cases that build their own share
// nothing. The text comes from fixture, which reads a file, or from sites, which wraps site
// objects in a document. Two outcomes are kept apart throughout: text that cannot be read fails
// with the prefix below and leaves no data folder, while a document that reads succeeds even if
// all its sites are skipped.
constexpr std::string_view kParseFailed = "JSON 解析失败: ";

// The store is built from folder's path, so folder must stay declared above it; members are also
// destroyed in reverse, which closes the store before its folder goes. The hook captures this, so
// an ImportStore must not be copied or moved once built.
struct ImportStore {
  DataFolder folder;
  StateStore store{folder.state_file()};
  int cleared = 0;
  // The hooks go in last, so cleared counts only what happens after the setup. Tests that expect
  // no data folder after a failed import also rely on this setup leaving none behind.
  explicit ImportStore(AppState state = {}) {
    open_store(store);
    store.set_state(std::move(state));
    store.set_hooks({[this] { ++cleared; }, nullptr});
  }
  // Keeps the store's order, so comparing the result checks the order of the sources as well as
  // their names.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Source& s : store.snapshot_state().sources) out.push_back(s.name);
    return out;
  }
};

std::string fixture(const char* name) {
  return platform::testing::read_text(std::filesystem::path(KQ_FIXTURES_DIR) / "tvbox" / name);
}

TEST(ImportTvbox, RealConfigurations) {
  // A refused site adds a message until there are 12, so 10 skips give 10 messages and 124 give
  // 12. A repeated address is counted without a message, hence 1 skip and 0 messages in the second
  // row. A document that brings in no site at all still counts as imported.
  const struct {
    const char* file;
    bool imports;
    std::uint64_t added, skipped;
    std::size_t messages;
    std::uint64_t parses_added;
  } cases[] = {
      {"catvod_config.json", true, 2, 10, 10, 0},
      {"wdxwang_checker_tvbox.json", true, 30, 1, 0, 0},
      {"gao_0707_multi_repo.json", true, 0, 0, 0, 0},
      // Its "type":"3" strings read as integers: the 8 type-0/1 sites come in, 124 type-3 sites not.
      {"gao_0821.json", true, 8, 124, 12, 16},
      {"qist_vod_commented.json", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ImportStore s;
    Result<ImportReport> report = import_tvbox(s.store, fixture(c.file));
    if (!c.imports) {
      ASSERT_FALSE(report.ok());
      EXPECT_TRUE(report.message().starts_with(kParseFailed)) << report.message();
      // The prefix alone would not help a user, so the reader's own text has to follow it.
      EXPECT_GT(report.message().size(), kParseFailed.size());
      // A failed read must end before the store is touched: nothing written, no hook called.
      EXPECT_FALSE(s.folder.exists());
      EXPECT_EQ(s.cleared, 0);
      continue;
    }
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_EQ(report->added, c.added);
    EXPECT_EQ(report->updated, 0u);
    EXPECT_EQ(report->skipped, c.skipped);
    EXPECT_EQ(report->messages.size(), c.messages);
    EXPECT_EQ(report->parses_added, c.parses_added);
    const AppState after = s.store.snapshot_state();
    // The store began empty, so the number of sources must equal the number added.
    EXPECT_EQ(after.sources.size(), c.added);
    // Comparing the file with the serialised snapshot shows that memory and disk agree after the
    // import.
    EXPECT_EQ(s.folder.read(), store::write_state(after)) << "saved, also when nothing came in";
    EXPECT_EQ(s.cleared, 1);
    // Whatever came in obeys the source rules: sending the list back is accepted.
    EXPECT_TRUE(store::set_sources(s.store, after.sources).ok());
  }
}

TEST(ImportTvbox, RealConfigurationDetails) {
  {
    ImportStore s;
    Result<ImportReport> report = import_tvbox(s.store, fixture("catvod_config.json"));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(s.names(), (std::vector<std::string>{"快播", "百度"}));
    for (const Source& src : s.store.snapshot_state().sources) EXPECT_EQ(src.format, SourceFormat::json);
    // The message names the site, gives the type it carried and lists the two types that are
    // accepted.
    EXPECT_EQ(report->messages.front(), "跳过 AList：type=3 不是采集接口（只支持 0=XML / 1=JSON）");
  }
  {
    ImportStore s;
    ASSERT_TRUE(import_tvbox(s.store, fixture("wdxwang_checker_tvbox.json")).ok());
    const std::vector<std::string> names = s.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "s20"), 0) << "s20 repeats s5's address";
    // Of 31 sites one is skipped as a repeat, and the last one still ends the list: a skip does
    // not disturb the order of the sites after it.
    EXPECT_EQ(names.back(), "s31");
  }
  {
    ImportStore s;
    ASSERT_TRUE(import_tvbox(s.store, fixture("gao_0821.json")).ok());
    const AppState after = s.store.snapshot_state();
    for (const Source& src : after.sources) {
      // Of the eight sites that come in, just these two are XML, so a type string that was read
      // but ignored would show up here.
      const bool xml_site = src.name == "量子" || src.name == "非凡";
      EXPECT_EQ(src.format, xml_site ? SourceFormat::xml : SourceFormat::json) << src.name;
    }
    const auto demo = std::find_if(after.parses.begin(), after.parses.end(),
                                   [](const store::ParseApi& p) { return p.name == "Json聚合"; });
    // Stops the test here, because the lines below dereference the iterator.
    ASSERT_NE(demo, after.parses.end());
    // Parse addresses are not held to the http(s) rule of sites: this one has no scheme and is
    // kept. It comes in switched off.
    EXPECT_EQ(demo->template_, "Demo?url={url}");
    EXPECT_FALSE(demo->enabled);
  }
}

// Pastes the items in as they are. The caller writes the commas between them, and malformed items
// reach the reader unchanged, which the failure cases need.
std::string sites(const std::string& items) { return R"({"sites":[)" + items + "]}"; }

// Checks whether a document can be read, not whether its sites come in: an api of "x" reads well
// and is refused later as an address, and that still counts as read here.
TEST(ImportTvbox, ReadingRules) {
  // A type may be an integer or a decimal string, and both must fit in 64 signed bits:
  // 9223372036854775808 is one above the largest value and fails in either form. Null is accepted
  // for a site's type but not for a parse's. A member the reader knows may appear once, so two api
  // members fail, while an unknown member may repeat. Comments and a second value after the
  // document fail too, but blank lines and byte order marks around it do not.
  const struct {
    const char* what;
    std::string text;
    bool reads;
  } cases[] = {
      {"BOM and blank lines", "\n \xEF\xBB\xBF\xEF\xBB\xBF" + sites(R"({"key":"a","api":"http://a/"})") + "\n\n", true},
      {"type as a decimal string", sites(R"({"key":"a","type":"1","api":"http://a/"})"), true},
      {"searchable as a negative decimal string", sites(R"({"key":"a","searchable":"-2","api":"http://a/"})"), true},
      {"null for the optional integers and filter",
       sites(R"({"type":null,"searchable":null,"quick_search":null,"filter":null,"ext":null,"api":"x"})"), true},
      {"unknown members twice", sites(R"({"changeable":1,"changeable":0,"api":"x"})"), true},
      {"ext of any kind", sites(R"({"ext":"base64=="},{"ext":[1]},{"ext":{"a":{"b":[]}}})"), true},
      {"empty object", "{}", true},
      {"type a non-decimal string", sites(R"({"type":"1x","api":"http://a/"})"), false},
      {"type an empty string", sites(R"({"type":"","api":"http://a/"})"), false},
      {"type a fraction", sites(R"({"type":1.0,"api":"http://a/"})"), false},
      {"type a boolean", sites(R"({"type":true,"api":"http://a/"})"), false},
      {"type beyond i64", sites(R"({"type":9223372036854775808,"api":"http://a/"})"), false},
      {"type string beyond i64", sites(R"({"type":"9223372036854775808","api":"http://a/"})"), false},
      {"filter 1", sites(R"({"filter":1,"api":"http://a/"})"), false},
      {"api twice", sites(R"({"api":"http://a/","api":"http://b/"})"), false},
      {"api null", sites(R"({"api":null})"), false},
      {"sites null", R"({"sites":null})", false},
      {"a site that is an array", sites(R"(["a","b",1,"http://a/"])"), false},
      {"top level an array", R"([[],[]])", false},
      {"parse type null", R"({"parses":[{"type":null,"url":"x"}]})", false},
      {"parse type string", R"({"parses":[{"type":"0","url":"x"}]})", true},
      {"a comment", "{} // x", false},
      {"a second value", "{}{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImportStore s;
    Result<ImportReport> report = import_tvbox(s.store, c.text);
    EXPECT_EQ(report.ok(), c.reads) << (report.ok() ? "" : report.message());
    if (!c.reads) {
      EXPECT_TRUE(report.message().starts_with(kParseFailed));
      // Checked for each failing row, since one early write would leave a folder behind.
      EXPECT_FALSE(s.folder.exists());
    }
  }
  ImportStore s;
  Result<ImportReport> wrong = import_tvbox(s.store, sites(R"(["a"])"));
  ASSERT_FALSE(wrong.ok());
  // The failure text names the type that was being read, which tells at what level the document
  // went wrong: here an array stands where a site object belongs.
  EXPECT_NE(wrong.message().find("struct TvBoxSite"), std::string::npos) << wrong.message();
}

// A refused site does not fail the import; it is counted and explained in a message.
TEST(ImportTvbox, SiteRefusals) {
  // The message uses the key, or the name when there is no key, exactly as written: " k " keeps
  // its spaces. An api is empty if only white space is left, and that test comes before the one on
  // the type, so a site with type "4" and no api is reported for its api.
  const struct {
    std::string site;
    std::string message;
  } cases[] = {
      {R"({"key":"k","api":"  "})", "跳过 k：api 为空"},
      {R"({"name":"名","api":""})", "跳过 名：api 为空"},
      {R"({"key":"k","type":3,"api":"http://a/"})", "跳过 k：type=3 不是采集接口（只支持 0=XML / 1=JSON）"},
      {R"({"key":"k","type":-1,"api":"http://a/"})", "跳过 k：type=-1 不是采集接口（只支持 0=XML / 1=JSON）"},
      {R"({"key":"k","type":"4","api":""})", "跳过 k：api 为空"},
      {R"({"key":" k ","api":"csp_X"})", "跳过  k ：api 不是 http(s) 地址"},
      {R"({"key":"k","api":"ftp://a/"})", "跳过 k：api 不是 http(s) 地址"},
      {R"({"key":"k","api":"./lib/x.js"})", "跳过 k：api 不是 http(s) 地址"},
  };
  for (const auto& c : cases) {
    ImportStore s;
    Result<ImportReport> report = import_tvbox(s.store, sites(c.site));
    ASSERT_TRUE(report.ok()) << c.site;
    EXPECT_EQ(report->skipped, 1u);
    EXPECT_EQ(report->messages, std::vector<std::string>{c.message});
  }
  std::string twenty;
  // Builds sites k0 to k19 that have a key but no api, so each of them is refused.
  for (int i = 0; i < 20; ++i) twenty += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"("})";
  ImportStore s;
  Result<ImportReport> report = import_tvbox(s.store, sites(twenty));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->skipped, 20u);
  // The count of skips runs on to 20 while the messages stop at 12, so the last message belongs to
  // k11, not k19.
  ASSERT_EQ(report->messages.size(), 12u);
  EXPECT_EQ(report->messages.back(), "跳过 k11：api 为空");
}

TEST(ImportTvbox, FormatsNamesAndMembers) {
  AppState state;
  // A name is taken if a source has it or if a history or favourite record uses it; otherwise a
  // new source would inherit the records of another. The sites keyed news and fav below therefore
  // become news_2 and fav_2.
  state.sources = {source("known", "https://known/api.php/provide/vod")};
  state.history = {record("h", "news", "1")};
  state.favorites = {record("f", "fav", "1")};
  // Seventeen sites, of which three repeat an address. Repeats are found after letter case, a
  // trailing slash and a fragment are set aside, so dup and auto-known both match the source
  // already stored. XML counts apart from the other formats: same repeats the first site's address
  // as JSON and is skipped, but x1-as-xml has that address as XML and comes in. Auto and JSON
  // count as the same, which is why dup, with type 1, matches the stored auto source.
  const std::string text = sites(
      R"({"key":"a|b","name":" 甲 ","type":1,"api":" http://x1/ "},)"
      R"({"key":"a|b","type":1,"api":"http://x2/"},)"
      R"({"key":"news","api":"http://x3/"},)"
      R"({"key":"fav","api":"http://x4/"},)"
      R"({"key":"known","type":0,"api":"http://x5/"},)"
      R"({"api":"https://host:8080/api.php/provide/vod/","type":1},)"
      R"({"api":"https:///h2/x","type":1},)"
      R"({"api":"http://u|v@h3/x","type":1},)"
      R"({"key":"dup","type":1,"api":"HTTPS://KNOWN/api.php/provide/vod/"},)"
      R"({"key":"auto-known","api":"https://known/api.php/provide/vod#x"},)"
      R"({"key":"same","type":1,"api":"http://x1"},)"
      R"({"key":"x1-as-xml","type":0,"api":"http://x1/"},)"
      R"({"key":"guessed","api":"http://x6/at/xml"},)"
      R"({"key":"typed-but-guessed","type":1,"api":"http://x7/list.xml"},)"
      R"({"key":"ext","type":0,"api":"http://x8/","ext":{"korvid_format":"auto","enabled":false,"group":""}},)"
      R"({"key":"ext-upper","type":0,"api":"http://x9/","ext":{"korvid_format":"XML","enabled":0,"group":5}},)"
      R"({"key":"ext-text","api":"http://x10/","ext":"{\"enabled\":false}"})");
  ImportStore s(state);
  Result<ImportReport> report = import_tvbox(s.store, text);
  ASSERT_TRUE(report.ok()) << report.message();
  // Repeats are skipped silently; messages are for sites that were refused.
  EXPECT_TRUE(report->messages.empty());
  EXPECT_EQ(report->skipped, 3u) << "dup, auto-known, same";
  const AppState after = s.store.snapshot_state();
  struct Expect {
    std::string name, api;
    SourceFormat format;
    bool enabled;
    std::string label, group;
  };
  // The stored source stays first and the new ones follow in document order. A '|' in a key
  // becomes '_', and a taken name gets _2. Without a key the name is the host with its port, or 导入
  // if the host is empty. An address that looks like XML outranks type 1, and korvid_format
  // outranks type 0, as ext shows. Members of ext with the wrong kind of value, such as enabled 0
  // or group 5, leave the defaults, and an ext that is a string is not parsed for settings.
  const std::vector<Expect> expected = {
      {"known", "https://known/api.php/provide/vod", SourceFormat::auto_, true, "", ""},
      {"a_b", "http://x1/", SourceFormat::json, true, "甲", "导入"},
      {"a_b_2", "http://x2/", SourceFormat::json, true, "", "导入"},
      {"news_2", "http://x3/", SourceFormat::auto_, true, "", "导入"},
      {"fav_2", "http://x4/", SourceFormat::auto_, true, "", "导入"},
      {"known_2", "http://x5/", SourceFormat::xml, true, "", "导入"},
      {"host:8080", "https://host:8080/api.php/provide/vod/", SourceFormat::json, true, "", "导入"},
      {"导入", "https:///h2/x", SourceFormat::json, true, "", "导入"},
      {"h3", "http://u|v@h3/x", SourceFormat::json, true, "", "导入"},
      {"x1-as-xml", "http://x1/", SourceFormat::xml, true, "", "导入"},
      {"guessed", "http://x6/at/xml", SourceFormat::xml, true, "", "导入"},
      {"typed-but-guessed", "http://x7/list.xml", SourceFormat::xml, true, "", "导入"},
      {"ext", "http://x8/", SourceFormat::auto_, false, "", ""},
      {"ext-upper", "http://x9/", SourceFormat::xml, true, "", "导入"},
      {"ext-text", "http://x10/", SourceFormat::auto_, true, "", "导入"},
  };
  ASSERT_EQ(after.sources.size(), expected.size());
  // The list holds 15 entries, one of which was there before: 17 sites less 3 repeats makes 14
  // added.
  EXPECT_EQ(report->added, expected.size() - 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Source& got = after.sources[i];
    const Expect& want = expected[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.api, want.api);
    EXPECT_EQ(got.format, want.format);
    EXPECT_EQ(got.enabled, want.enabled);
    EXPECT_EQ(got.label, want.label);
    EXPECT_EQ(got.group, want.group);
    // After an import that adds something, the weights count up from 0 in list order, including
    // the source that was there before.
    EXPECT_EQ(got.weight, static_cast<int>(i));
  }
}

// The address is stored trimmed, so the second import must know it by its trimmed form, whatever
// white space wrapped it (U+3000 is white space to the trim but not to the URL rules).
TEST(ImportTvbox, WrappedAddressIsKnownOnTheNextImport) {
  // One store serves both rounds on purpose; a new one in the loop would hide the repeat.
  ImportStore s;
  const std::string text = sites(R"({"key":"w","api":"\u3000http://w.test/api.php/provide/vod/at/xml\u3000"})");
  for (int round = 0; round < 2; ++round) {
    Result<ImportReport> report = import_tvbox(s.store, text);
    ASSERT_TRUE(report.ok()) << report.message();
    // Round 0 adds one source and skips none; round 1 finds it known and does the reverse.
    EXPECT_EQ(report->added, round == 0 ? 1u : 0u) << "round " << round;
    EXPECT_EQ(report->skipped, round == 0 ? 0u : 1u) << "round " << round;
  }
  EXPECT_EQ(s.names(), std::vector<std::string>{"w"});
  EXPECT_EQ(s.store.snapshot_state().sources[0].api, "http://w.test/api.php/provide/vod/at/xml");
}

// A name derived from the address is shown everywhere and keys records: no user information in it.
TEST(ImportTvbox, DerivedNamesLeaveOutUserInformation) {
  const struct {
    const char* api;
    const char* name;
  } cases[] = {
      {"http://user:pw@h.test/x", "h.test"},
      {"https://user@h.test:8443/api.php/provide/vod", "h.test:8443"},
      {"http://a@b:c@h.test", "h.test"},
      {"http://h.test/p@q", "h.test"},
      {"http://h.test?q=a@b", "h.test?q=a@b"},
      {"http://h.test#a@b", "h.test#a@b"},
  };
  for (const auto& c : cases) {
    ImportStore s;
    // The site has no key and no name, which forces the name to be taken from the address.
    const std::string text = sites(std::string(R"({"type":1,"api":")") + c.api + R"("})");
    Result<ImportReport> report = import_tvbox(s.store, text);
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_EQ(s.names(), std::vector<std::string>{c.name}) << c.api;
  }
}

TEST(ImportTvbox, AllKnownLeavesWeightsButStillSavesAndClears) {
  AppState state;
  state.sources = {source("a", "http://a/"), source("b", "http://b/at/xml")};
  // Weights of 5 and -1 would become 0 and 1 if the import renumbered the list, so the comparison
  // of whole states below would catch it.
  state.sources[0].weight = 5;
  state.sources[1].weight = -1;
  ImportStore s(state);
  // Both sites repeat a stored address across a trailing slash: the first lacks the one that is
  // stored, the second has one that is not.
  Result<ImportReport> report =
      import_tvbox(s.store, sites(R"({"key":"x","type":1,"api":"http://a"},{"key":"y","api":"http://b/at/xml/"})"));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->added, 0u);
  EXPECT_EQ(report->skipped, 2u);
  EXPECT_EQ(s.store.snapshot_state(), state);
  EXPECT_EQ(s.folder.read(), store::write_state(state));
  // The hook runs once for a successful import, even when nothing was added.
  EXPECT_EQ(s.cleared, 1);
}

TEST(ImportTvbox, ParseTemplates) {
  // An address that already holds {url} is kept. Otherwise a trailing '=' takes {url} directly, a
  // trailing '?' or '&' takes url={url}, an existing query takes &url={url}, and an address
  // without a query takes ?url={url}. The fragment is set aside first and put back after it, so in
  // "X/a#b?c" the '?' does not count as a query and the result is "X/a?url={url}#b?c".
  const struct {
    const char* url;
    const char* template_text;
  } cases[] = {
      {"X/?url=", "X/?url={url}"},        {"X/api?", "X/api?url={url}"},
      {"X/api?a=1&", "X/api?a=1&url={url}"}, {"X/api?a=1", "X/api?a=1&url={url}"},
      {"X/api", "X/api?url={url}"},        {"X/jx?v=#top", "X/jx?v={url}#top"},
      {"X/p/{url}/x", "X/p/{url}/x"},      {" X/a#b?c ", "X/a?url={url}#b?c"},
  };
  for (const auto& c : cases) {
    ImportStore s;
    const std::string text = std::string(R"({"parses":[{"name":" ","url":")") + c.url + R"("}]})";
    Result<ImportReport> report = import_tvbox(s.store, text);
    ASSERT_TRUE(report.ok()) << report.message();
    const std::vector<store::ParseApi> parses = s.store.snapshot_state().parses;
    ASSERT_EQ(parses.size(), 1u);
    // A name of white space is replaced by 解析, and the new parse is switched off until someone
    // enables it.
    EXPECT_EQ(parses[0], (store::ParseApi{"解析", c.template_text, false, 0})) << c.url;
  }
  AppState state;
  state.parses = {{"old", "http://p/?url={url}", true, 4}};
  ImportStore s(state);
  Result<ImportReport> report = import_tvbox(
      s.store, R"({"parses":[{"url":"  "},{"url":"http://p/?url="},{"name":"n","url":"http://q/"},{"url":"http://q/?url={url}"}]})");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->parses_added, 1u);
  EXPECT_EQ(s.store.snapshot_state().parses.back(), (store::ParseApi{"n", "http://q/?url={url}", false, 0}));
}

TEST(ImportTvbox, DeeplyNestedValuesAreHandledWithoutRecursion) {
  // The reader lifts the nesting limit for what it skips: an unknown member 200 000 levels deep is
  // dropped, an ext that deep is refused like any over-deep value; neither may exhaust the stack.
  constexpr std::size_t kDepth = 200'000;
  // The brackets balance, so the text is valid JSON and depth is the one thing that can make it
  // fail.
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const struct {
    const char* member;
    bool reads;
  } cases[] = {{"playerConfig", true}, {"ext", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    ImportStore s;
    const std::string site = R"({"key":"deep","api":"http://deep/",")" + std::string(c.member) + "\":" + deep + "}";
    Result<ImportReport> report = import_tvbox(s.store, sites(site));
    ASSERT_EQ(report.ok(), c.reads) << (report.ok() ? "" : report.message());
    if (c.reads) {
      // Dropping the deep member must not cost the site that carried it.
      EXPECT_EQ(s.names(), std::vector<std::string>{"deep"});
    } else {
      EXPECT_TRUE(report.message().starts_with(kParseFailed)) << report.message();
      EXPECT_FALSE(s.folder.exists());
    }
  }
}

TEST(ImportTvbox, GuardAndReportForm) {
  ImportStore s;
  // With a storage error set, the import has to refuse with that text instead of changing the
  // store. The unfinished document still gets the reading error, while the empty object reads and
  // so reaches the guard.
  s.store.set_storage_error("guard");
  EXPECT_TRUE(import_tvbox(s.store, "{").message().starts_with(kParseFailed)) << "reading comes first";
  EXPECT_EQ(import_tvbox(s.store, "{}").message(), "guard");
  EXPECT_EQ(s.cleared, 0);
  ImportReport r;
  r.added = 2;
  r.skipped = 1;
  r.messages = {"跳过 a：api 为空"};
  r.parses_added = 3;
  // Fixes the order of the members and shows that Chinese text is written as it is, not as
  // escapes.
  EXPECT_EQ(report_to_json(r),
            R"({"added":2,"updated":0,"skipped":1,"messages":["跳过 a：api 为空"],"parses_added":3})");
}

}  // namespace
}  // namespace kq::tvbox
