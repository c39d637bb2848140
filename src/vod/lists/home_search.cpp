/*
 * Answers the home page and keyword search over the enabled sources, with an optional source name
 * to narrow them. A search skips sources marked as unable to search, filters the returned cards by
 * keyword and counts them per source. Those counts pick out sources that returned cards but no
 * match; if such a reply repeats the cached home page, the source is marked and later searches
 * leave it out. That comparison relies on the fetched replies being in the list cache by the time
 * the fetch returns.
 */
#include "vod/lists/home_search.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "cache/cache_key.h"
#include "cache/catalogue_caches.h"
#include "cache/search_marks.h"
#include "json/record.h"
#include "text/text.h"
#include "vod/lists/list_fetch.h"
#include "vod/lists/query_pairs.h"

namespace kq::vod {
namespace {

// The view points into the argument, so it may be used only while that string lives; an absent
// name stays absent.
std::optional<std::string_view> as_view(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return std::string_view(*name);
}

// The enabled sources that carry no search mark, in order.
std::vector<store::Source> searchable_sources(std::vector<store::Source> sources,
                                              const std::vector<std::string>& marked) {
  std::erase_if(sources, [&](const store::Source& s) {
    return !s.enabled || std::find(marked.begin(), marked.end(), s.name) != marked.end();
  });
  return sources;
}

struct CardCounts {
  std::size_t returned = 0;
  std::size_t matched = 0;
};

// Keeps the cards whose lower-cased name holds the keyword (all of them for an empty keyword) and
// counts, per source name, the cards returned and matched.
std::vector<VodView> keep_matching(std::vector<VodView> cards, const std::string& keyword,
                                   std::map<std::string, CardCounts, std::less<>>& counts) {
  std::vector<VodView> kept;
  for (VodView& card : cards) {
    CardCounts& c = counts[card.source];
    // Counted before the filter, so returned minus matched is what the keyword dropped.
    ++c.returned;
    if (!keyword.empty() && text::unicode_lower(card.name).find(keyword) == std::string::npos) continue;
    ++c.matched;
    kept.push_back(std::move(card));
  }
  return kept;
}

// The search reply just cached repeats the cached home page position by position.
bool repeats_home_page(const store::Source& source, const std::string& wd) {
  const auto home = cache::list_cache_get(cache::cache_key(source, "list", internal::home_query()));
  const auto found = cache::list_cache_get(cache::cache_key(source, "videolist", internal::search_query(wd)));
  // A missing cache entry means no verdict, so a source whose home page is not cached is not
  // marked. Home ids 5, 6, 7 against found ids 5, 6, 7, 8 count as a repeat; two home cards are
  // too few.
  if (!home || !found || home->size() < kIgnoredKeywordMinCards || found->size() < home->size()) return false;
  for (std::size_t i = 0; i < home->size(); ++i) {
    // An empty id identifies nothing and ends the comparison as different.
    if ((*home)[i].id.empty() || (*home)[i].id != (*found)[i].id) return false;
  }
  return true;
}

void mark_keyword_ignorers(const std::vector<store::Source>& asked, const std::string& wd,
                           const std::map<std::string, CardCounts, std::less<>>& counts) {
  for (const store::Source& source : asked) {
    auto it = counts.find(source.name);
    // An empty keyword matches every card, so such a search never marks a source.
    if (it == counts.end() || it->second.returned < kIgnoredKeywordMinCards || it->second.matched > 0) continue;
    if (repeats_home_page(source, wd)) cache::mark_search_unsupported(source);
  }
}

}  // namespace

rt::Async<CommandAnswer> home(const store::StateStore& store, std::optional<std::string> source_name) {
  std::vector<store::Source> sources = store.enabled_sources(as_view(source_name));
  std::vector<VodView> cards =
      co_await fetch_from_sources(std::move(sources), "list", internal::home_query(), kHomeCardsPerSource);
  co_return json::to_value(cards);
}

rt::Async<CommandAnswer> search(const store::StateStore& store, std::string wd, std::optional<std::string> source_name) {
  std::vector<store::Source> sources = store.enabled_sources(as_view(source_name));
  const std::string keyword = text::unicode_lower(text::trim_white_space(wd));
  // Read before sources is moved from on the next line.
  const std::vector<std::string> marked = cache::search_unsupported_sources(sources);
  std::vector<store::Source> asked = searchable_sources(std::move(sources), marked);
  if (asked.empty()) co_return json::Value(json::Array{});
  std::vector<VodView> cards = co_await fetch_from_sources(asked, "videolist", internal::search_query(wd), kSearchCardsPerSource);
  std::map<std::string, CardCounts, std::less<>> counts;
  std::vector<VodView> kept = keep_matching(std::move(cards), keyword, counts);
  // Needs the counts filled above; a mark affects later searches, not this answer.
  mark_keyword_ignorers(asked, wd, counts);
  co_return json::to_value(kept);
}

CommandAnswer search_unsupported(const store::StateStore& store) {
  return json::to_value(cache::search_unsupported_sources(store.enabled_sources()));
}

}  // namespace kq::vod
