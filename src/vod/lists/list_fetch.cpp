/*
 * Serves one list request through the cache and fans the same request out to many sources. A
 * request is first looked up by its cache key; on a miss it is sent, checked for the
 * disabled-search phrases when it is a search, parsed into cards and stored. Each outcome ends in
 * one record: a success with its time, or a failure sorted by record_failure. fetch_from_sources
 * applies the trip gate before any request starts, since fetch_list_cached does not ask it.
 */
#include "vod/lists/list_fetch.h"

#include <algorithm>
#include <utility>

#include "adfilter/block_words.h"
#include "cache/catalogue_caches.h"
#include "cache/health.h"
#include "cache/search_marks.h"
#include "rt/task.h"
#include "text/text.h"
#include "vod/fetch/catalogue_fetch.h"
#include "vod/lists/stopwatch.h"
#include "vod/reply/by_kind.h"
#include "vod/reply/detail_reader.h"

namespace kq::vod {
namespace {

bool is_search(const QueryParams& params) {
  return std::any_of(params.begin(), params.end(), [](const auto& p) { return p.first == "wd"; });
}

bool is_disabled_phrase(const json::Value& v) {
  if (!v.is_string()) return false;
  const std::string_view text = text::trim_white_space(v.as_string());
  return std::find(kSearchDisabledPhrases.begin(), kSearchDisabledPhrases.end(), text) !=
         kSearchDisabledPhrases.end();
}

// A JSON search reply whose msg or message says that search is disabled.
bool says_search_disabled(const CatalogueReply& reply) {
  if (reply.kind != ReplyKind::json) return false;
  Result<SearchStatus> status = read_search_status(reply.body);
  return status && (is_disabled_phrase(status->msg) || is_disabled_phrase(status->message));
}

// The stored "list" goes out as "videolist", while the cache key keeps request.ac unchanged. With
// ac "list" and params pg=1 the pairs sent are ac=videolist, pg=1.
QueryParams sent_params(const ListRequest& request) {
  QueryParams sent;
  sent.reserve(request.params.size() + 1);
  sent.emplace_back("ac", request.ac == "list" ? "videolist" : request.ac);
  sent.insert(sent.end(), request.params.begin(), request.params.end());
  return sent;
}

// The request is a reference into the frame of fetch_list_cached, which awaits this call and so
// keeps it alive across the suspension.
rt::Async<Result<std::vector<VodView>>> fetch_cards(const ListRequest& request, bool search) {
  Result<CatalogueReply> reply = co_await fetch_catalogue(request.source, sent_params(request));
  if (!reply) co_return reply.error();
  // Tested before the list is parsed, so the reply gives exactly kSearchUnsupported, the text
  // record_failure compares against, whatever the list reader would make of it.
  if (search && says_search_disabled(*reply)) co_return make_error(std::string(kSearchUnsupported));
  Result<ListPage> page =
      parse_video_list(request.source.name, reply->body, reply->kind, request.max, adfilter::is_blocked);
  if (!page) co_return page.error();
  co_return std::move(page->items);
}

void record_failure(const ListRequest& request, bool search, const std::string& message) {
  if (!search) {
    cache::record_source_failure(request.source.name, message);
  } else if (message == kSearchUnsupported) {
    cache::mark_search_unsupported(request.source);
  } else {
    cache::record_search_failure(request.source.name, message);
  }
}

}  // namespace

rt::Async<std::vector<VodView>> fetch_list_cached(ListRequest request) {
  const internal::Stopwatch watch;
  std::string key = cache::cache_key(request.source, request.ac, request.params);
  if (std::optional<std::vector<VodView>> hit = cache::list_cache_get(key)) {
    // The key is built without max, so an entry can hold more cards than this call wants.
    if (hit->size() > request.max) hit->resize(request.max);
    cache::record_source_success(request.source.name, watch.elapsed_ms());
    co_return std::move(*hit);
  }
  const bool search = is_search(request.params);
  Result<std::vector<VodView>> cards = co_await fetch_cards(request, search);
  if (!cards) {
    record_failure(request, search, cards.message());
    co_return std::vector<VodView>{};
  }
  // A list with no cards takes this path too: only an error counts as a failure. The cards are
  // passed as an lvalue because they are still returned below.
  cache::list_cache_put(std::move(key), *cards);
  cache::record_source_success(request.source.name, watch.elapsed_ms());
  co_return std::move(cards).value();
}

rt::Async<std::vector<VodView>> fetch_from_sources(std::vector<store::Source> sources, std::string ac,
                                                   QueryParams params, std::size_t max) {
  std::vector<rt::Async<std::vector<VodView>>> works;
  for (store::Source& source : sources) {
    // The order matters: a disabled source never reaches the trip gate.
    if (!source.enabled || !cache::trip_gate(source.name)) continue;
    // The name was read by the gate before the source is moved out; ac and params are copied
    // because each request needs its own.
    works.push_back(fetch_list_cached(ListRequest{std::move(source), ac, params, max}));
  }
  std::vector<Result<std::vector<VodView>>> lists = co_await rt::join_all(std::move(works));
  std::vector<VodView> out;
  for (Result<std::vector<VodView>>& list : lists) {
    if (!list) continue;  // only an aborted call has no list
    std::move(list->begin(), list->end(), std::back_inserter(out));
  }
  co_return out;
}

}  // namespace kq::vod
