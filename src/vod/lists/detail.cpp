/*
 * Looks one title up at a source and answers it either whole or as its play lines. The lookup
 * tries the detail cache, then up to two request kinds in the order that suits the source's
 * format, each with one retry after a transient failure. The first item that has both the asked id
 * and play lines ends the search and is cached. A match without lines is held as a fallback while
 * failure texts are collected, and at the end these two decide the outcome.
 */
#include "vod/lists/detail.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "cache/cache_key.h"
#include "cache/catalogue_caches.h"
#include "json/record.h"
#include "records/play_lines.h"
#include "rt/time.h"
#include "store/source_rules.h"
#include "text/text.h"
#include "vod/fetch/catalogue_fetch.h"
#include "vod/lists/query_pairs.h"
#include "vod/lists/source_lookup.h"
#include "vod/reply/by_kind.h"

// g++ 12 at -O2 pairs Asio's recycled coroutine-frame allocation with the sized delete of the frame
// and reports a mismatch that is not there (the same false report the sanitizer builds show).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kq::vod {
namespace {

constexpr std::array<std::string_view, 5> kTransientStatuses = {"408", "500", "502", "503", "504"};

// The first piece of `text` between Unicode white space.
std::string_view first_word(std::string_view text) {
  std::string_view rest = text::trim_white_space(text);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A word ends where the rest, trimmed, starts later than here.
    if (text::trim_white_space(rest.substr(i)).size() != rest.size() - i) return rest.substr(0, i);
  }
  return rest;
}

bool is_transient_part(std::string_view part) {
  if (part == kReadFailed || part == kEmptyReply) return true;
  if (part.starts_with(kNetworkError) || part.starts_with("连接超时")) return true;
  if (!part.starts_with("HTTP ")) return false;
  // Skips the 5 bytes of "HTTP "; "HTTP 404 Not Found" leaves 404, which is not in the list.
  const std::string_view status = first_word(part.substr(5));
  return std::find(kTransientStatuses.begin(), kTransientStatuses.end(), status) != kTransientStatuses.end();
}

// The failure texts in the order they first occurred, each once.
class FailureList {
 public:
  void add(std::string text) {
    if (std::find(texts_.begin(), texts_.end(), text) == texts_.end()) texts_.push_back(std::move(text));
  }
  bool empty() const { return texts_.empty(); }
  std::string joined() const {
    std::string out;
    for (const std::string& t : texts_) {
      if (!out.empty()) out.append(kFailureSeparator);
      out.append(t);
    }
    return out;
  }

 private:
  std::vector<std::string> texts_;
};

rt::Async<Result<CatalogueReply>> fetch_with_retry(const store::Source& source, QueryParams params,
                                                   DetailTimes times) {
  Result<CatalogueReply> first = co_await fetch_catalogue(source, params);
  // Just the fetch is retried; a reply that arrives but does not parse fails later, in ask_kind,
  // without a second try.
  if (first || !is_transient_failure(first.message())) co_return first;
  co_await rt::sleep_for(times.retry_wait);
  co_return co_await fetch_catalogue(source, std::move(params));
}

std::optional<Vod> take_matching(std::vector<Vod>& items, const std::string& id) {
  for (Vod& vod : items) {
    std::string text;
    // Ids are compared as text, and an item that yields no id text is passed over. The match is
    // moved out of the list, so the caller must not use that element again.
    if (vod_id_text(vod, text) && text == id) return std::move(vod);
  }
  return std::nullopt;
}

FoundVod with_lines(Vod vod) {
  // Must run before the move below, since it reads the two play fields of vod.
  std::vector<PlayLine> lines = parse_play_lines(vod.vod_play_from, vod.vod_play_url);
  return FoundVod{std::move(vod), std::move(lines)};
}

// One request kind: the matching item (none when the reply lacks it), or the failure text.
rt::Async<Result<std::optional<Vod>>> ask_kind(const store::Source& source, std::string_view kind,
                                               const std::string& id, DetailTimes times) {
  Result<CatalogueReply> reply = co_await fetch_with_retry(source, internal::detail_query(kind, id), times);
  if (!reply) co_return reply.error();
  Result<std::vector<Vod>> items = parse_detail_items(reply->body, reply->kind);
  if (!items) co_return items.error();
  co_return take_matching(*items, id);
}

// The outcome once every kind was asked without finding the title with play lines.
Result<FoundVod> without_lines(std::optional<Vod> fallback, bool need_lines, const FailureList& failures) {
  // A title without lines is good enough for detail. For play_lines it counts only if no kind
  // failed, because the failed reply might have held the lines: a fallback from one kind and HTTP
  // 404 from the other gives the title to detail and the 404 text to play_lines.
  if (fallback && !(need_lines && !failures.empty())) return FoundVod{std::move(*fallback), {}};
  if (!failures.empty()) return make_error(failures.joined());
  return make_error(std::string(kTitleNotReturned));
}

}  // namespace

bool is_transient_failure(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(kFailureSeparator, start);
    // For the last part end is npos, and substr stops at the end of the text. One lasting failure
    // among the parts makes the whole text not transient.
    if (!is_transient_part(text.substr(start, end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + kFailureSeparator.size();
  }
}

std::array<std::string_view, 2> detail_request_kinds(const store::Source& source) {
  store::SourceFormat format = source.format;
  if (format == store::SourceFormat::auto_) format = store::guess_format(source.api);
  if (format == store::SourceFormat::xml) return {"videolist", "detail"};
  return {"detail", "videolist"};
}

rt::Async<Result<FoundVod>> fetch_detail(store::Source source, std::string id, bool need_lines, DetailTimes times) {
  // The key carries no request kind, so a title is found in the cache whichever kind supplied it.
  std::string key = cache::cache_key(source, "detail", internal::detail_cache_query(id));
  // The cache holds the title alone; its lines are parsed anew.
  if (std::optional<Vod> cached = cache::detail_cache_get(key)) co_return with_lines(std::move(*cached));
  FailureList failures;
  std::optional<Vod> fallback;
  for (std::string_view kind : detail_request_kinds(source)) {
    Result<std::optional<Vod>> asked = co_await ask_kind(source, kind, id, times);
    if (!asked) {
      failures.add(asked.message());
      continue;
    }
    if (!asked->has_value()) continue;
    FoundVod found = with_lines(std::move(**asked));
    if (found.lines.empty()) {
      // A second match without lines replaces the first.
      fallback = std::move(found.vod);
      continue;
    }
    // Titles without lines are not cached here, so they are requested again next time. The key may
    // be moved because the function returns at once.
    cache::detail_cache_put(std::move(key), found.vod);
    co_return found;
  }
  co_return without_lines(std::move(fallback), need_lines, failures);
}

rt::Async<CommandAnswer> detail(const store::StateStore& store, std::string source_name, std::string id, DetailTimes times) {
  std::optional<store::Source> source = find_enabled_source(store.snapshot_state(), source_name);
  if (!source) co_return json::Value();
  Result<FoundVod> found = co_await fetch_detail(std::move(*source), std::move(id), false, times);
  if (!found) co_return found.error();
  co_return json::to_value(found->vod);
}

rt::Async<CommandAnswer> play_lines(const store::StateStore& store, std::string source_name, std::string id,
                                    DetailTimes times) {
  std::optional<store::Source> source = find_enabled_source(store.snapshot_state(), source_name);
  if (!source) co_return json::Value(json::Array{});
  Result<FoundVod> found = co_await fetch_detail(std::move(*source), std::move(id), true, times);
  if (!found) co_return found.error();
  co_return json::to_value(found->lines);
}

}  // namespace kq::vod
