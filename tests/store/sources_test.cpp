// The address functions and the source list rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/commands.h"
#include "store/helpers.h"
#include "store/source_rules.h"
#include "store/state_json.h"

namespace kq::store {
namespace {

using testing::DataFolder;
using testing::record;
using testing::source;

// The end of the path decides before the query does: data.xml?at=json is xml. Trailing slashes and
// letter case do not matter, but the last segment must match whole, so /at/xmlx gives auto_. In
// the query the first "at" counts even if its value is unknown, so at=foo&at=xml gives auto_.
// Empty pairs are skipped and values are percent-decoded (%78 is x), while a fragment is ignored.
TEST(GuessFormat, Table) {
  const struct {
    const char* api;
    SourceFormat expected;
  } cases[] = {
      {"https://h/api.php/provide/vod/at/xml/", SourceFormat::xml},
      {"https://h/api.php/provide/vod/at/xml//", SourceFormat::xml},
      {"https://h/api.php/provide/vod/at/json", SourceFormat::json},
      {"https://h/list.JSON", SourceFormat::json},
      {"https://h/feed.Xml", SourceFormat::xml},
      {"https://h/api.php?AT=Xml", SourceFormat::xml},
      {"https://h/api.php?ac=list&at=json", SourceFormat::json},
      {"https://h/api.php?at=foo&at=xml", SourceFormat::auto_},
      {"https://h/api.php?&&at=%78ml", SourceFormat::xml},
      {"https://h/data.xml?at=json", SourceFormat::xml},
      {"https://h/data.json?at=xml", SourceFormat::xml},
      {"https://h/api.php/provide/vod/", SourceFormat::auto_},
      {"https://h/at/xmlx", SourceFormat::auto_},
      {"https://h/api.php#at=xml", SourceFormat::auto_},
      {"not a url", SourceFormat::auto_},
      {"", SourceFormat::auto_},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_format(c.api), c.expected) << c.api;
}

TEST(NormalizeApi, SameKeyForTheSameCollectionApi) {
  const ApiKey base = normalize_api("https://h.example/api.php/provide/vod", SourceFormat::json);
  EXPECT_EQ(base.api, "https://h.example/api.php/provide/vod");
  const struct {
    const char* api;
    SourceFormat format;
    bool same;
  } cases[] = {
      {"https://h.example/api.php/provide/vod/", SourceFormat::json, true},
      {"https://h.example/api.php/provide/vod//", SourceFormat::auto_, true},
      {"HTTPS://H.EXAMPLE:443/api.php/provide/vod#top", SourceFormat::json, true},
      {"  https://h.example/api.php/provide/vod \u3000", SourceFormat::auto_, true},
      {"https://h.example/api.php/provide/vod", SourceFormat::xml, false},
      {"https://h.example/API.php/provide/vod", SourceFormat::json, false},
      {"https://h.example/api.php/provide/vod?ac=list", SourceFormat::json, false},
      {"http://h.example/api.php/provide/vod", SourceFormat::json, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_api(c.api, c.format) == base, c.same) << c.api << " -> " << normalize_api(c.api, c.format).api;
  }
}

TEST(NormalizeApi, AutoResolvesThroughTheGuess) {
  const std::string xml_api = "http://h/api.php/provide/vod/at/xml/";
  EXPECT_EQ(normalize_api(xml_api, SourceFormat::auto_), normalize_api(xml_api, SourceFormat::xml));
  EXPECT_NE(normalize_api(xml_api, SourceFormat::auto_), normalize_api(xml_api, SourceFormat::json));
  EXPECT_EQ(normalize_api(xml_api, SourceFormat::auto_).format, SourceFormat::xml);
  // An address without a hint gets json in its key, so auto_ and json are equal for it.
  EXPECT_EQ(normalize_api("http://h/", SourceFormat::auto_).format, SourceFormat::json);
  EXPECT_EQ(normalize_api("http://h", SourceFormat::json).api, "http://h/") << "an empty web path becomes /";
  // The guess reads the address as it is stored, trimmed: white space the URL rules keep (U+3000)
  // does not hide the format.
  EXPECT_EQ(normalize_api("\u3000" + xml_api + "\u3000", SourceFormat::auto_), normalize_api(xml_api, SourceFormat::xml));
  // Text that does not parse as a URL still gets a key. Outer white space goes, but the trailing
  // slash that a parsed address would lose stays.
  const ApiKey unparsable = normalize_api("  no url/ ", SourceFormat::xml);
  EXPECT_EQ(unparsable.api, "no url/") << "kept as trimmed text";
}

// A store whose stored state holds `sources` and a favourite and a history record naming "fav" / "hist".
struct SourceStore {
  DataFolder folder;
  StateStore store{folder.state_file()};
  explicit SourceStore(std::vector<Source> sources) {
    AppState state;
    state.sources = std::move(sources);
    // Both records are added whatever sources are passed, so a test may hold records whose source
    // is not in the list.
    state.favorites.push_back(record("f", "fav", "1"));
    state.history.push_back(record("h", "hist", "1"));
    // The load comes first, as set_state has to have the last word on what is in memory.
    open_store(store);
    store.set_state(state);
  }
};

TEST(SetSources, Rules) {
  // d1 and d2 have the same key, because the trailing slash is dropped: a clash that is already
  // stored.
  const std::vector<Source> stored = {source("fav", "http://f/x"), source("hist", "http://h/x", SourceFormat::json),
                                      source("d1", "http://d/api"), source("d2", "http://d/api/")};
  const auto edited = [&](std::size_t i, auto change) {
    std::vector<Source> list = stored;
    change(list[i]);
    return list;
  };
  const auto plus = [&](Source extra) {
    std::vector<Source> list = stored;
    list.push_back(std::move(extra));
    return list;
  };
  // Moving "fav" onto the address of "hist" breaks two rules and must answer kSourceNameInUse,
  // which pins the order of those checks. In the last case the new source stands before d1, so a
  // clash has to be found with later entries as well as earlier ones.
  const struct {
    const char* what;
    std::vector<Source> next;
    std::string_view answer;  // empty: accepted
  } cases[] = {
      {"unchanged list with an old clash", stored, ""},
      {"empty list removes everything, records or not", {}, ""},
      {"label, group and enabled of a used source may change",
       edited(0, [](Source& s) { s.label = "新"; s.group = "g"; s.enabled = false; }), ""},
      {"names a and ' a' differ", {source("a", "http://1/"), source(" a", "http://2/")}, ""},
      {"name of spaces", plus(source("  ", "http://n/")), kBadSourceName},
      {"name with a bar", plus(source("a|b", "http://n/")), kBadSourceName},
      {"empty name", plus(source("", "http://n/")), kBadSourceName},
      {"repeated name", plus(source("d1", "http://n/")), kBadSourceName},
      {"changed address of a source history uses", edited(1, [](Source& s) { s.api = "http://h/x/"; }),
       kSourceNameInUse},
      {"changed format of a source favourites use", edited(0, [](Source& s) { s.format = SourceFormat::xml; }),
       kSourceNameInUse},
      {"a new source under a name records use", {source("hist", "http://new/")}, kSourceNameInUse},
      {"a new source with a stored address", plus(source("n", "HTTP://D/api#x", SourceFormat::json)),
       kDuplicateSourceAddress},
      {"a new source with the address under xml", plus(source("n", "http://d/api", SourceFormat::xml)), ""},
      {"an edited source moving onto a clash", edited(0, [](Source& s) { s.api = "http://h/x"; }),
       kSourceNameInUse},
      {"an unused edited source moving onto a clash", edited(3, [](Source& s) { s.api = "http://f/x/"; }),
       kDuplicateSourceAddress},
      {"a wrapped twin of an xml address",
       {source("x", "http://x/api.php/provide/vod/at/xml"), source("y", "\u3000http://x/api.php/provide/vod/at/xml\u3000")},
       kDuplicateSourceAddress},
      {"a changed source before an unchanged one with its key",
       {source("n", "http://d/api/"), stored[2]}, kDuplicateSourceAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SourceStore s(stored);
    int cleared = 0;
    // The first hook has to run once for an accepted list, even an unchanged one, and not at all
    // for a refused one.
    s.store.set_hooks({[&] { ++cleared; }, nullptr});
    const bool existed_before = s.folder.exists();
    const Status answer = set_sources(s.store, c.next);
    if (c.answer.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.message();
      // The command replaces the weights with list indices, so the expected list is renumbered the
      // same way. The next test checks the numbers without this helper.
      std::vector<Source> expected = c.next;
      renumber_weights(expected);
      EXPECT_EQ(s.store.snapshot_state().sources, expected);
      EXPECT_TRUE(s.folder.exists());
      EXPECT_EQ(cleared, 1);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.message(), c.answer);
      EXPECT_EQ(s.store.snapshot_state().sources, stored);
      EXPECT_EQ(s.folder.exists(), existed_before) << "nothing saved";
      EXPECT_EQ(cleared, 0);
    }
  }
}

// The order of the list decides and the weights sent are discarded: 9, -4, 9 become 0, 1, 2.
// Sorting by them would put b first.
TEST(SetSources, WeightsAreIndicesWhateverThePageSent) {
  SourceStore s({});
  std::vector<Source> next = {source("a", "http://a/"), source("b", "http://b/"), source("c", "http://c/")};
  next[0].weight = 9;
  next[1].weight = -4;
  next[2].weight = 9;
  ASSERT_TRUE(set_sources(s.store, next).ok());
  const AppState stored = s.store.snapshot_state();
  for (std::size_t i = 0; i < stored.sources.size(); ++i) EXPECT_EQ(stored.sources[i].weight, static_cast<int>(i));
  // Reading the file back shows that the new weights were saved and not just set in memory.
  Result<AppState> on_disk = parse_state(s.folder.read());
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, stored);
}

// The stored pair d1 and d2 may be sent again, but that tolerance does not extend to d3, whose key
// equals theirs once the fragment is dropped.
TEST(SetSources, ThirdSourceJoiningAStoredClashIsRefused) {
  SourceStore s({source("d1", "http://d/api"), source("d2", "http://d/api/")});
  EXPECT_TRUE(set_sources(s.store, s.store.snapshot_state().sources).ok());
  std::vector<Source> next = s.store.snapshot_state().sources;
  next.push_back(source("d3", "http://d/api#frag"));
  EXPECT_EQ(set_sources(s.store, next).message(), kDuplicateSourceAddress);
}

// Named sources come first, in the order given, and the rest follow in stored order. Unknown names
// are skipped: x, c, y, a gives c, a, then b. For a repeated name the last place counts: in b, a,
// b the a stands at 1 and b ends at 2, so the result is a, b, c.
TEST(ReorderSources, Table) {
  const struct {
    std::vector<std::string> order;
    std::vector<std::string> names;
  } cases[] = {
      {{"b", "a", "b"}, {"a", "b", "c"}},
      {{}, {"a", "b", "c"}},
      {{"c"}, {"c", "a", "b"}},
      {{"x", "c", "y", "a"}, {"c", "a", "b"}},
      {{"c", "b", "a"}, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    SourceStore s({source("a", "http://a/"), source("b", "http://b/"), source("c", "http://c/")});
    std::vector<Source> stored = s.store.snapshot_state().sources;
    // With equal weights of 7 beforehand, the indices checked below can only come from the
    // reorder.
    for (Source& src : stored) src.weight = 7;
    s.store.set_state(AppState{stored, {}, {}, {}, {}});
    ASSERT_TRUE(reorder_sources(s.store, c.order).ok());
    const AppState after = s.store.snapshot_state();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < after.sources.size(); ++i) {
      names.push_back(after.sources[i].name);
      EXPECT_EQ(after.sources[i].weight, static_cast<int>(i));
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(s.folder.read(), write_state(after));
  }
}

}  // namespace
}  // namespace kq::store
