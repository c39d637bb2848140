/*
 * Checks the home and search commands over many sources at once: result order, filtering by
 * keyword, caching, skipping of failing sources and marking of those that cannot search. Each
 * SiteSpec drives both sides of a test: handler_for turns it into a server, while expected_home
 * and expected_search work out the JSON the command should give. Health records, search marks and
 * cached lists persist between calls within a test, so the order of calls matters, and time moves
 * by the injected clock. The parameterised test at the end takes single list requests and checks
 * which record their failure lands in.
 */
#include "vod/lists/home_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache/health.h"
#include "cache/search_marks.h"
#include "catalogue_site.h"
#include "json/record.h"
#include "json/write.h"
#include "vod/lists/list_fetch.h"

namespace kq::vod {
namespace {

using fakes::Answer;
using namespace testing;

enum class Kind { normal, fails_status, fails_page, slow, search_disabled, ignores_keyword };

struct SiteSpec {
  std::string name;
  Kind kind;
};

// Ten sources: two fail, one is slow, one says search is disabled, one ignores the keyword.
const std::vector<SiteSpec> kTenSites = {
    {"s0", Kind::normal},          {"s1", Kind::fails_status},    {"s2", Kind::normal},
    {"s3", Kind::slow},            {"s4", Kind::fails_page},     {"s5", Kind::search_disabled},
    {"s6", Kind::ignores_keyword}, {"s7", Kind::normal},          {"s8", Kind::normal},
    {"s9", Kind::normal}};

// Being above the home limit, it makes a missing cut visible as surplus cards.
constexpr std::size_t kCatalogueSize = 14;  // more than home keeps

// A site's titles: odd ones hold "DRAGON", except on the keyword-ignoring site, which has none.
std::vector<Card> catalogue_of(const SiteSpec& site) {
  std::vector<Card> cards;
  for (std::size_t i = 1; i <= kCatalogueSize; ++i) {
    // i runs from 1 to 14, so a normal site has seven DRAGON titles: 1, 3, 5 up to 13.
    const bool dragon = i % 2 == 1 && site.kind != Kind::ignores_keyword;
    cards.push_back(Card{site.name + "-" + std::to_string(i),
                         (dragon ? "DRAGON 传说 " : "老虎 ") + site.name + " " + std::to_string(i)});
  }
  return cards;
}

std::string ascii_lower(std::string s) {
  // The unsigned char parameter matters because tolower is undefined for negative values, which
  // the bytes of the Chinese titles would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A site's own search: the titles holding the keyword (ASCII case folded, blanks trimmed) and one
// unrelated title that the command must drop.
std::vector<Card> site_search(const SiteSpec& site, std::string wd) {
  // For a keyword of blanks find_first_not_of gives npos and the whole text goes; the next line
  // then computes npos + 1 = 0 and erases nothing. The empty keyword is found in each title, so
  // all 14 come back plus the noise card.
  wd.erase(0, wd.find_first_not_of(' '));
  wd.erase(wd.find_last_not_of(' ') + 1);
  std::vector<Card> found;
  for (const Card& c : catalogue_of(site))
    if (ascii_lower(c.name).find(ascii_lower(wd)) != std::string::npos) found.push_back(c);
  found.push_back(Card{site.name + "-noise", "无关 " + site.name});
  return found;
}

fakes::Handler handler_for(const SiteSpec& site) {
  return [site](const fakes::Request& req) {
    const auto q = query_of(req);
    const bool searching = q.contains("wd");
    // Failing and keyword-ignoring sites answer alike whether searched or not. A search-disabled
    // site sends its notice to searches and otherwise breaks out to the ordinary list below.
    switch (site.kind) {
      case Kind::fails_status:
        return Answer::with_status(503, "busy");
      case Kind::fails_page:
        return Answer::ok("<!DOCTYPE html><html><body>维护</body></html>", "text/html");
      case Kind::search_disabled:
        if (searching) return Answer::json(R"({"code":1,"msg":" 暂未开放搜索 ","list":[]})");
        break;
      case Kind::ignores_keyword:
        // This reply to a search equals the home page, which is the sign the command uses to
        // detect such a source.
        return Answer::json(list_json(catalogue_of(site), kCatalogueSize));
      default:
        break;
    }
    Answer a = Answer::json(searching ? list_json(site_search(site, q.at("wd")), 99)
                                      : list_json(catalogue_of(site), kCatalogueSize));
    // The delay makes s3 finish after sources listed behind it, so results gathered by arrival
    // would come out in the wrong order.
    if (site.kind == Kind::slow) a.delay(fakes::Millis(300));
    return a;
  };
}

// The blank fields are those the scripted replies do not carry.
VodView view_of(const Card& c, const std::string& source) {
  return VodView{c.id, c.name, "", "", c.type_name, "", source};
}

bool answers_lists(const SiteSpec& s) { return s.kind != Kind::fails_status && s.kind != Kind::fails_page; }

std::string expected_home(const std::vector<SiteSpec>& sites) {
  std::vector<VodView> views;
  for (const SiteSpec& s : sites) {
    // A failing source adds nothing whether it was asked or skipped, so one expected text holds
    // before, during and after a trip.
    if (!answers_lists(s)) continue;
    std::vector<Card> cards = catalogue_of(s);
    for (std::size_t i = 0; i < kHomeCardsPerSource; ++i) views.push_back(view_of(cards[i], s.name));
  }
  return json::write_compact(json::to_value(views));
}

// The keyword must be passed in lower case and without outer blanks, since it is compared as it
// stands with the lowered card name. That comparison also drops the noise card site_search adds.
std::string expected_search(const std::vector<SiteSpec>& sites, const std::string& keyword) {
  std::vector<VodView> views;
  for (const SiteSpec& s : sites) {
    if (!answers_lists(s) || s.kind == Kind::search_disabled || s.kind == Kind::ignores_keyword) continue;
    for (const Card& c : site_search(s, keyword))
      if (ascii_lower(c.name).find(keyword) != std::string::npos) views.push_back(view_of(c, s.name));
  }
  return json::write_compact(json::to_value(views));
}

class HomeSearch : public CatalogueTest {
 protected:
  void add_sites(const std::vector<SiteSpec>& sites) {
    for (const SiteSpec& s : sites) add_source(s.name, handler_for(s));
  }
  std::uint32_t consecutive(const std::string& name) {
    auto e = cache::SOURCE_HEALTH().entry(name);
    // A source without a health entry counts as having no failures in a row.
    return e ? e->consecutive : 0;
  }
};

TEST_F(HomeSearch, AnswersInSourceOrderAndSkipsSourcesTrippedByTheirThirdFailure) {
  add_sites(kTenSites);
  store::StateStore& store = state();
  const std::string want = expected_home(kTenSites);
  // The clock stands still during these calls. Failed replies are not cached, so s1 and s4 are
  // asked each time and their count goes 1, 2, 3; the third failure starts the trip.
  for (std::uint32_t call = 1; call <= 3; ++call) {
    EXPECT_EQ(text_of(run(home(store, std::nullopt))), want) << "call " << call;
    EXPECT_EQ(hits("s1"), call);
    EXPECT_EQ(hits("s4"), call);
    EXPECT_EQ(consecutive("s1"), call);
    EXPECT_EQ(consecutive("s4"), call);
  }
  EXPECT_EQ(hits("s0"), 1u) << "home pages are answered from the list cache";

  // Tripped: skipped while the trip runs.
  clock.advance_ms(299'999);
  EXPECT_EQ(text_of(run(home(store, std::nullopt))), want);
  EXPECT_EQ(hits("s1"), 3u);
  EXPECT_EQ(hits("s4"), 3u);

  // 300 s after the trip both are asked again; the cached pages have expired too.
  clock.advance_ms(1);
  EXPECT_EQ(text_of(run(home(store, std::nullopt))), want);
  EXPECT_EQ(hits("s1"), 4u);
  EXPECT_EQ(hits("s4"), 4u);
  EXPECT_EQ(hits("s0"), 2u);
}

TEST_F(HomeSearch, SearchKeepsMatchingCardsAndLearnsWhichSourcesCannotSearch) {
  add_sites(kTenSites);
  store::StateStore& store = state();
  (void)run(home(store, std::nullopt));  // the keyword-ignoring source's home page is now cached
  EXPECT_EQ(text_of(search_unsupported(store)), "[]");

  // Outer blanks and a capital letter check that matching trims and folds the keyword, while the
  // request must carry it unchanged.
  const std::string wd = "  Dragon ";
  EXPECT_EQ(text_of(run(search(store, wd, std::nullopt))), expected_search(kTenSites, "dragon"));
  // s5 is marked for its notice, s6 because its reply matches the cached home page.
  EXPECT_EQ(text_of(search_unsupported(store)), R"(["s5","s6"])");

  // The keyword goes out untrimmed.
  auto sent = requests_of("s0");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().query, "ac=videolist&wd=%20%20Dragon%20");

  // A search failure is noted without counting towards a trip; a notice records nothing.
  auto s1 = cache::SOURCE_HEALTH().entry("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->last_error, "搜索：HTTP 503");
  // This 1 comes from the home call above; the search failure changed the error text and left the
  // count alone.
  EXPECT_EQ(s1->consecutive, 1u);
  auto s5 = cache::SOURCE_HEALTH().entry("s5");
  ASSERT_TRUE(s5);
  EXPECT_EQ(s5->fail, 0u);

  // Within 300 s the marked sources are not asked, the others answer from the cache.
  const std::size_t s0_hits = hits("s0"), s5_hits = hits("s5"), s6_hits = hits("s6");
  EXPECT_EQ(text_of(run(search(store, wd, std::nullopt))), expected_search(kTenSites, "dragon"));
  EXPECT_EQ(hits("s0"), s0_hits);
  EXPECT_EQ(hits("s5"), s5_hits);
  EXPECT_EQ(hits("s6"), s6_hits);
  // Naming a marked source does not get round the mark.
  EXPECT_EQ(text_of(run(search(store, "dragon", std::string("s5")))), "[]");
  EXPECT_EQ(hits("s5"), s5_hits);

  // Marks run out after 300 s on the injected clock.
  clock.advance_ms(300'000);
  EXPECT_EQ(text_of(search_unsupported(store)), "[]");
}

// The searches use different keywords on purpose: a repeated one could be answered from the cache,
// and the last step needs a new reply to compare with the home page.
TEST_F(HomeSearch, KeywordIgnoringSourceIsMarkedOnlyAgainstItsCachedHomePage) {
  const std::vector<SiteSpec> sites = {{"s0", Kind::normal}, {"s6", Kind::ignores_keyword}};
  add_sites(sites);
  store::StateStore& store = state();
  // Home page never loaded: no mark.
  (void)run(search(store, "dragon", std::nullopt));
  EXPECT_EQ(text_of(search_unsupported(store)), "[]");
  // A keyword of blanks keeps every card and marks nothing.
  (void)run(home(store, std::nullopt));
  const std::string all = text_of(run(search(store, "   ", std::nullopt)));
  EXPECT_NE(all.find("\"s6-1\""), std::string::npos);
  EXPECT_NE(all.find("\"s0-noise\""), std::string::npos);
  EXPECT_EQ(text_of(search_unsupported(store)), "[]");
  // With the home page cached, a fresh keyword answered by the home list marks it.
  (void)run(search(store, "Dragon", std::nullopt));
  EXPECT_EQ(text_of(search_unsupported(store)), R"(["s6"])");
}

// Naming a source limits the command to it, so s0 sees no request. A disabled or unknown name
// gives an empty list, not a failure, and the disabled site is not contacted.
TEST_F(HomeSearch, NamedSourceAndDisabledSources) {
  add_sites({{"s0", Kind::normal}, {"s2", Kind::normal}});
  add_source("off", handler_for({"off", Kind::normal}), false);
  store::StateStore& store = state();
  EXPECT_EQ(text_of(run(home(store, std::string("s2")))), expected_home({{"s2", Kind::normal}}));
  EXPECT_EQ(hits("s0"), 0u);
  EXPECT_EQ(text_of(run(home(store, std::string("off")))), "[]");
  EXPECT_EQ(text_of(run(home(store, std::string("nobody")))), "[]");
  EXPECT_EQ(text_of(run(search(store, "dragon", std::string("off")))), "[]");
  EXPECT_EQ(hits("off"), 0u);
}

TEST_F(HomeSearch, AsksEverySourceAtOnce) {
  constexpr int kSources = 6;
  for (int i = 0; i < kSources; ++i) {
    const SiteSpec site{"w" + std::to_string(i), Kind::normal};
    // The site is captured by value because the handler outlives the loop iteration that made it.
    add_source(site.name, [site](const fakes::Request& req) {
      // Long enough that a request sent after another one answered cannot overlap all the others.
      return handler_for(site)(req).delay(fakes::Millis(400));
    });
  }
  store::StateStore& store = state();
  (void)run(home(store, std::nullopt));
  EXPECT_EQ(server.max_in_flight(), static_cast<std::size_t>(kSources));
  // Clearing the record keeps the peak reached by home from satisfying the check on search.
  server.clear_record();
  (void)run(search(store, "dragon", std::nullopt));
  EXPECT_EQ(server.max_in_flight(), static_cast<std::size_t>(kSources));
}

// Where one list request's failure goes: the health record, the search marks, or nowhere.
struct FailureCase {
  const char* name;
  std::string ac;
  QueryParams params;
  Answer answer;
  std::size_t cards;
  std::uint64_t fail;
  std::uint32_t consecutive;
  std::string last_error;
  bool marked;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ListRequestOutcome : public CatalogueTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ListRequestOutcome, GoesToTheRightRecord) {
  const FailureCase& c = GetParam();
  const Answer answer = c.answer;
  store::Source source = add_source("src", [answer](const fakes::Request&) { return answer; });
  // The request goes straight to the fetch layer with a limit of 12 cards, so no state store is
  // needed.
  std::vector<VodView> cards = run(fetch_list_cached(ListRequest{source, c.ac, c.params, 12}));
  EXPECT_EQ(cards.size(), c.cards);
  // A missing health entry is read as a blank one, since some outcomes are expected to record
  // nothing.
  const cache::HealthEntry e = cache::SOURCE_HEALTH().entry("src").value_or(cache::HealthEntry{});
  EXPECT_EQ(e.fail, c.fail);
  EXPECT_EQ(e.consecutive, c.consecutive);
  EXPECT_TRUE(e.last_error.starts_with(c.last_error)) << e.last_error;
  // starts_with accepts any text when the expected one is empty, so that case needs an exact
  // comparison.
  if (c.last_error.empty()) {
    EXPECT_EQ(e.last_error, "");
  }
  EXPECT_EQ(cache::search_unsupported_sources({source}).size(), c.marked ? 1u : 0u);
}

// The notice sits in "message" beside a neutral "msg" and a usable card, padded with a tab and a
// blank. A search must drop the card and mark the source; a plain list request must keep the card
// and ignore the notice.
const std::string kNoticeWithList = R"({"code":1,"msg":"数据","message":"\t暂未开放搜索 ","list":[{"vod_id":"1","vod_name":"a"}]})";

// The same 503 counts towards a trip for a plain list (consecutive 1) but not for a search
// (consecutive 0), though both raise fail to 1. A notice leaves the health record untouched. A
// list holding bare numbers has no usable record and counts as a failure. The case names become
// part of the test names, where gtest accepts letters, digits and underscores, and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListRequestOutcome,
    ::testing::Values(
        FailureCase{"HomeStatus", "list", {{"pg", "1"}}, Answer::with_status(503), 0, 1, 1, "HTTP 503", false},
        FailureCase{"SearchStatus", "videolist", {{"wd", "x"}}, Answer::with_status(503), 0, 1, 0, "搜索：HTTP 503", false},
        FailureCase{"SearchWholeBodyNotice", "videolist", {{"wd", "x"}}, Answer::ok("搜索功能已关闭"), 0, 0, 0, "", true},
        FailureCase{"SearchMessageNotice", "videolist", {{"wd", "x"}}, Answer::json(kNoticeWithList), 0, 0, 0, "", true},
        FailureCase{"HomeIgnoresNotice", "list", {{"pg", "1"}}, Answer::json(kNoticeWithList), 1, 0, 0, "", false},
        FailureCase{"HomeUnreadable", "list", {{"pg", "1"}}, Answer::json(R"({"list":[1,2]})"), 0, 1, 1,
                    "解析错误: 没有可解析的记录", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq::vod
