/*
 * Finds out which query key a source uses to select a class, and which classes have items. The key
 * search takes a first page without a class as the baseline, then tries candidate keys with a few
 * class ids until a reply differs. Probes request page 1 of classes with that key and note whether
 * a first card came back. Both results go to memories that outlast the call, so a later call can
 * skip the search. The coroutines take the source by value, so each frame owns its copy.
 */
#include "vod/lists/class_probe.h"

#include <algorithm>
#include <utility>

#include "adfilter/block_words.h"
#include "cache/class_memory.h"
#include "records/text_rules.h"
#include "rt/task.h"
#include "vod/fetch/catalogue_fetch.h"
#include "vod/lists/query_pairs.h"
#include "vod/reply/by_kind.h"

namespace kq::vod {
namespace {

// Bounds the search: 5 candidate keys with 2 ids are 10 requests, and the baseline and class list
// make 12.
constexpr std::size_t kMaxProbeIds = 2;

bool is_empty_sample(const ListSample& s) { return s.first_id.empty() && s.total == 0; }

// Up to two non-empty ids of child classes; else the first class's id; else "1".
std::vector<std::string> key_probe_ids(const std::vector<VodClass>& classes) {
  std::vector<std::string> ids;
  for (const VodClass& c : classes) {
    // A flat list passes nothing here and ends with its first class's id. A list of 1, 6 and 7,
    // the last two under parent 1, gives 6 and 7.
    if (!is_child_class(c)) continue;
    std::string id = class_id_text(c);
    if (id.empty()) continue;
    ids.push_back(std::move(id));
    if (ids.size() == kMaxProbeIds) break;
  }
  if (!ids.empty()) return ids;
  if (!classes.empty()) {
    if (std::string first = class_id_text(classes.front()); !first.empty()) return {std::move(first)};
  }
  return {"1"};
}

// The first candidate whose reply differs from the baseline; none when every one matched it.
rt::Async<std::optional<std::string>> first_differing_key(store::Source source, ListSample baseline,
                                                          std::vector<std::string> ids) {
  for (std::string_view candidate : kClassKeyCandidates) {
    const std::string key(candidate);
    for (const std::string& id : ids) {
      Result<ListSample> sample = co_await fetch_list_sample(source, internal::class_page_query(key, id));
      // A failed sample proves nothing and is passed over. A difference in either field is enough:
      // baseline id 901 with total 500 against id 901 with total 40 selects the key.
      if (sample && *sample != baseline) co_return key;
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::string class_id_text(const VodClass& c) { return value_to_text(c.type_id); }

bool is_child_class(const VodClass& c) {
  const std::string parent = value_to_text(c.type_pid);
  return !parent.empty() && parent != "0";
}

void store_class_key(cache::SourceKey key, std::string class_key) {
  cache::CLASS_KEY_CACHE().store(std::move(key), std::move(class_key));
}

void record_class_items(const store::Source& source, std::string class_id, bool has_items) {
  if (class_id.empty()) return;
  cache::CLASS_ITEMS_CACHE().record(source, std::move(class_id), has_items);
}

rt::Async<Result<ListSample>> fetch_list_sample(store::Source source, QueryParams params) {
  Result<CatalogueReply> reply = co_await fetch_catalogue(source, std::move(params));
  if (!reply) co_return reply.error();
  Result<ListPage> page = parse_video_list(source.name, reply->body, reply->kind, 1, adfilter::is_blocked);
  if (!page) co_return page.error();
  ListSample sample;
  if (!page->items.empty()) sample.first_id = page->items.front().id;
  sample.total = page->total;
  co_return sample;
}

rt::Async<Result<std::vector<VodClass>>> fetch_class_list(store::Source source) {
  Result<CatalogueReply> reply = co_await fetch_catalogue(source, internal::class_list_query());
  if (!reply) co_return reply.error();
  co_return parse_class_list(reply->body, reply->kind);
}

rt::Async<std::string> pick_class_key(store::Source source) {
  const cache::SourceKey skey = cache::source_key(source);
  if (std::optional<std::string> known = cache::CLASS_KEY_CACHE().lookup(skey)) co_return std::move(*known);
  Result<ListSample> baseline = co_await fetch_list_sample(source, internal::first_page_query());
  // Without a usable baseline nothing can be compared; the next call searches again.
  if (!baseline || is_empty_sample(*baseline)) co_return std::string(kFallbackClassKey);
  Result<std::vector<VodClass>> classes = co_await fetch_class_list(source);
  // A failed class list counts as an empty one, so the keys are then tried with id "1".
  std::vector<std::string> ids = key_probe_ids(classes ? *classes : std::vector<VodClass>{});
  std::optional<std::string> found = co_await first_differing_key(source, *baseline, std::move(ids));
  // Unlike the early return above, a finished search that found nothing is stored as well, so the
  // fallback is remembered.
  std::string key = found ? std::move(*found) : std::string(kFallbackClassKey);
  store_class_key(skey, key);
  co_return key;
}

rt::Async<ClassSample> probe_class_page(store::Source source, std::string key, std::string class_id) {
  Result<ListSample> sample = co_await fetch_list_sample(std::move(source), internal::class_page_query(key, class_id));
  co_return ClassSample{std::move(class_id), std::move(sample)};
}

rt::Async<void> probe_class_ids(store::Source source, std::string key, std::vector<std::string> class_ids) {
  for (std::size_t begin = 0; begin < class_ids.size(); begin += kClassProbeChunk) {
    const std::size_t end = std::min(class_ids.size(), begin + kClassProbeChunk);
    std::vector<rt::Async<ClassSample>> works;
    for (std::size_t i = begin; i < end; ++i) works.push_back(probe_class_page(source, key, class_ids[i]));
    // Waits for the whole chunk, so a slow probe holds back the next one; ten ids run as 4, 4 and
    // 2.
    std::vector<Result<ClassSample>> done = co_await rt::join_all(std::move(works));
    for (const Result<ClassSample>& probe : done) {
      // The outer result is the task's own, the inner one the request's. Failure of either leaves
      // the class without a new record, so an unknown class stays listed and can be probed again.
      if (!probe || !probe->sample) continue;
      record_class_items(source, probe->class_id, !probe->sample->first_id.empty());
    }
  }
}

rt::Async<void> probe_classes(store::Source source, std::vector<std::string> class_ids) {
  std::string key = co_await pick_class_key(source);
  co_await probe_class_ids(std::move(source), std::move(key), std::move(class_ids));
}

void start_probe_classes(store::Source source, std::vector<std::string> class_ids) {
  // The arguments move into the coroutine, so the detached task needs nothing from the caller's
  // frame.
  rt::spawn(probe_classes(std::move(source), std::move(class_ids)));
}

}  // namespace kq::vod
