// TVBox export: the written text, and what importing it gives back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/helpers.h"
#include "store/state_json.h"
#include "tvbox/config.h"
#include "tvbox/tvbox.h"

namespace kq::tvbox {
namespace {

using store::AppState;
using store::ParseApi;
using store::Source;
using store::SourceFormat;
using store::StateStore;
using store::testing::DataFolder;
using store::testing::source;

// The two sources cover different paths of the export: a has no label, so its name is written
// instead, and its type follows from the address. b has a label, a fixed format and quotes that
// need escaping in JSON.
AppState small_state() {
  AppState state;
  Source a = source("a", "http://a/api.php/provide/vod/at/xml");
  a.enabled = false;
  a.group = "g";
  a.weight = -2;
  Source b = source("b", "http://b/\"q\"", SourceFormat::json);
  b.label = "乙";
  b.weight = 1;
  state.sources = {a, b};
  state.parses = {{"p1", "http://p/?v={url}", true, 0}, {"p2", "http://p/x/{url}/y", false, 3}};
  return state;
}

// The folder must be declared before the store, whose initialiser asks it for the path. The state
// is set after opening and goes into memory only, so no state file exists.
struct ExportStore {
  DataFolder folder;
  StateStore store{folder.state_file()};
  explicit ExportStore(AppState state) {
    open_store(store);
    store.set_state(std::move(state));
  }
};

TEST(ExportTvbox, GoldenText) {
  ExportStore s(small_state());
  // A disabled source is exported too, with its flag inside "ext". For p1 the closing {url} is cut
  // off, while p2 keeps it in mid-path. The enabled flag of a parse is not written.
  EXPECT_EQ(export_tvbox(s.store), R"({
  "sites": [
    {
      "key": "a",
      "name": "a",
      "type": 0,
      "api": "http://a/api.php/provide/vod/at/xml",
      "searchable": 1,
      "quick_search": 1,
      "filter": true,
      "ext": {
        "enabled": false,
        "group": "g",
        "korvid_format": "auto",
        "weight": -2
      }
    },
    {
      "key": "b",
      "name": "乙",
      "type": 1,
      "api": "http://b/\"q\"",
      "searchable": 1,
      "quick_search": 1,
      "filter": true,
      "ext": {
        "enabled": true,
        "group": "",
        "korvid_format": "json",
        "weight": 1
      }
    }
  ],
  "parses": [
    {
      "name": "p1",
      "type": 1,
      "url": "http://p/?v="
    },
    {
      "name": "p2",
      "type": 1,
      "url": "http://p/x/{url}/y"
    }
  ]
})");
  EXPECT_FALSE(s.folder.exists()) << "the export writes nothing";
}

TEST(ExportTvbox, EmptyState) {
  ExportStore s({});
  EXPECT_EQ(export_tvbox(s.store), "{\n  \"sites\": [],\n  \"parses\": []\n}");
}

TEST(ExportTvbox, TypeAndParseUrlRules) {
  const struct {
    SourceFormat format;
    const char* api;
    int type;
  } types[] = {
      {SourceFormat::auto_, "http://h/list.xml", 0}, {SourceFormat::auto_, "http://h/api", 1},
      {SourceFormat::xml, "http://h/api", 0},         {SourceFormat::json, "http://h/at/xml", 1},
  };
  // With auto the address decides the type, but an explicit format wins: json with an address
  // ending in /at/xml still gives 1. The state has no parses, whose own "type": 1 would otherwise
  // satisfy the search.
  for (const auto& c : types) {
    AppState state;
    state.sources = {source("s", c.api, c.format)};
    ExportStore s(state);
    const std::string text = export_tvbox(s.store);
    EXPECT_NE(text.find("\"type\": " + std::to_string(c.type) + ","), std::string::npos) << c.api << text;
  }
  const struct {
    const char* template_text;
    const char* url;
  } urls[] = {
      {"X/?v={url}", "X/?v="},         {"X/?url={url}", "X/?url="},   {"X/p/{url}/x", "X/p/{url}/x"},
      {"X/?v={url}#t", "X/?v={url}#t"}, {"X/{url}", "X/{url}"},       {"X/", "X/"},
  };
  // The placeholder is dropped only where it ends the template directly after "=". A fragment
  // behind it or a slash before it leaves the text unchanged.
  for (const auto& c : urls) EXPECT_EQ(template_to_parse_url(c.template_text), c.url) << c.template_text;
}

TEST(ExportTvbox, ImportIntoTheSameStateAddsNothingNew) {
  AppState state = small_state();
  state.parses.push_back({"bare", "http://r/", true, 0});  // no placeholder: comes back with one appended
  ExportStore s(state);
  const std::string text = export_tvbox(s.store);
  Result<ImportReport> report = import_tvbox(s.store, text);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->added, 0u);
  EXPECT_EQ(report->skipped, 2u);
  EXPECT_TRUE(report->messages.empty());
  EXPECT_EQ(report->parses_added, 1u);
  const AppState after = s.store.snapshot_state();
  EXPECT_EQ(after.sources, state.sources) << "weights untouched when nothing was added";
  ASSERT_EQ(after.parses.size(), state.parses.size() + 1);
  EXPECT_EQ(after.parses.back().template_, "http://r/?url={url}");
}

TEST(ExportTvbox, ImportIntoAnEmptyStateGivesTheSourcesBack) {
  ExportStore from(small_state());
  const std::string text = export_tvbox(from.store);
  ExportStore to({});
  Result<ImportReport> report = import_tvbox(to.store, text);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->added, 2u);
  EXPECT_EQ(report->parses_added, 2u);
  const AppState original = small_state();
  const AppState imported = to.store.snapshot_state();
  // The loop indexes both lists, so a differing size has to stop the test here.
  ASSERT_EQ(imported.sources.size(), original.sources.size());
  for (std::size_t i = 0; i < original.sources.size(); ++i) {
    const Source& want = original.sources[i];
    const Source& got = imported.sources[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.api, want.api);
    EXPECT_EQ(got.format, want.format) << "the stored format wins over the type";
    EXPECT_EQ(got.enabled, want.enabled);
    EXPECT_EQ(got.group, want.group);
    // The export writes the name in place of an empty label, so the import cannot tell the two
    // apart and a returns with the label "a".
    EXPECT_EQ(got.label, want.label.empty() ? want.name : want.label);
    // Imported sources are numbered by position: the weight -2 of a comes back as 0.
    EXPECT_EQ(got.weight, static_cast<int>(i));
  }
  for (std::size_t i = 0; i < original.parses.size(); ++i) {
    EXPECT_EQ(imported.parses[i].template_, original.parses[i].template_);
    // Imported parses arrive switched off, even p1, which was enabled in the original state.
    EXPECT_FALSE(imported.parses[i].enabled);
  }
}

}  // namespace
}  // namespace kq::tvbox
