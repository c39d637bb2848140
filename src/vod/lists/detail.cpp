#include "vod/lists/detail.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "cache/cache_key.h"
#include "cache/catalogue_caches.h"
#include "json/record.h"
#include "platform/text.h"
#include "rt/time.h"
#include "store/source_rules.h"
#include "vod/fetch/catalogue_fetch.h"
#include "vod/lists/query_pairs.h"
#include "vod/lists/source_lookup.h"
#include "vod/model/detail_reader.h"
#include "vod/model/play_lines.h"
#include "xmlapi/catalogue.h"

namespace kq::vod {
namespace {

constexpr std::array<std::string_view, 5> kTransientStatuses = {"408", "500", "502", "503", "504"};

// The first piece of `text` between Unicode white space.
std::string_view first_word(std::string_view text) {
  std::string_view rest = platform::trim_white_space(text);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A word ends where the rest, trimmed, starts later than here.
    if (platform::trim_white_space(rest.substr(i)).size() != rest.size() - i) return rest.substr(0, i);
  }
  return rest;
}

bool is_transient_part(std::string_view part) {
  if (part == kReadFailed || part == kEmptyReply) return true;
  if (part.starts_with(kNetworkError) || part.starts_with("连接超时")) return true;
  if (!part.starts_with("HTTP ")) return false;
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
  if (first || !is_transient_failure(first.message())) co_return first;
  co_await rt::sleep_for(times.retry_wait);
  co_return co_await fetch_catalogue(source, std::move(params));
}

// The items of a reply as detail records.
Result<std::vector<Vod>> read_items(const CatalogueReply& reply) {
  if (reply.kind == ReplyKind::xml) {
    Result<xmlapi::XmlList> list = xmlapi::parse_xml_video_list(reply.body);
    if (!list) return list.error();
    std::vector<Vod> items;
    items.reserve(list->items.size());
    for (const xmlapi::XmlVideo& video : list->items) items.push_back(xmlapi::to_vod(video));
    return items;
  }
  Result<DetailPage> page = read_detail_page(reply.body);
  if (!page) return page.error();
  if (page->list.empty()) {
    if (std::string failure = check_detail_reply(*page); !failure.empty()) return make_error(std::move(failure));
  }
  return std::move(page->list);
}

std::optional<Vod> take_matching(std::vector<Vod>& items, const std::string& id) {
  for (Vod& vod : items) {
    std::string text;
    if (vod_id_text(vod, text) && text == id) return std::move(vod);
  }
  return std::nullopt;
}

std::vector<PlayLine> lines_of(const Vod& vod) { return parse_play_lines(vod.vod_play_from, vod.vod_play_url); }

}  // namespace

bool is_transient_failure(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(kFailureSeparator, start);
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
  std::string key = cache::cache_key(source, "detail", internal::detail_cache_query(id));
  if (std::optional<Vod> cached = cache::detail_cache_get(key)) {
    std::vector<PlayLine> lines = lines_of(*cached);
    co_return FoundVod{std::move(*cached), std::move(lines)};
  }
  FailureList failures;
  std::optional<Vod> fallback;
  for (std::string_view kind : detail_request_kinds(source)) {
    Result<CatalogueReply> reply = co_await fetch_with_retry(source, internal::detail_query(kind, id), times);
    if (!reply) {
      failures.add(reply.message());
      continue;
    }
    Result<std::vector<Vod>> items = read_items(*reply);
    if (!items) {
      failures.add(items.message());
      continue;
    }
    std::optional<Vod> found = take_matching(*items, id);
    if (!found) continue;
    std::vector<PlayLine> lines = lines_of(*found);
    if (lines.empty()) {
      fallback = std::move(found);
      continue;
    }
    cache::detail_cache_put(std::move(key), *found);
    co_return FoundVod{std::move(*found), std::move(lines)};
  }
  if (fallback && !(need_lines && !failures.empty())) co_return FoundVod{std::move(*fallback), {}};
  if (!failures.empty()) co_return make_error(failures.joined());
  co_return make_error(std::string(kTitleNotReturned));
}

rt::Async<CommandAnswer> detail(store::StateStore& store, std::string source_name, std::string id, DetailTimes times) {
  std::optional<store::Source> source = find_enabled_source(store.snapshot_state(), source_name);
  if (!source) co_return json::Value();
  Result<FoundVod> found = co_await fetch_detail(std::move(*source), std::move(id), false, times);
  if (!found) co_return found.error();
  co_return json::to_value(found->vod);
}

rt::Async<CommandAnswer> play_lines(store::StateStore& store, std::string source_name, std::string id,
                                    DetailTimes times) {
  std::optional<store::Source> source = find_enabled_source(store.snapshot_state(), source_name);
  if (!source) co_return json::Value(json::Array{});
  Result<FoundVod> found = co_await fetch_detail(std::move(*source), std::move(id), true, times);
  if (!found) co_return found.error();
  co_return json::to_value(found->lines);
}

}  // namespace kq::vod
