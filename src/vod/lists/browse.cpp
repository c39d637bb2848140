/*
 * Answers the category view: one page of a class, and a source's classes without those recorded
 * empty. Both look the source up in a state snapshot first. A page request needs the source's
 * class key, then fetches and parses the list, and leaves behind a health record and a note on
 * whether the class has items. The class list reads those notes; for a flat list it probes some
 * unrecorded classes before answering and hands the remaining ones to a detached task.
 */
#include "vod/lists/browse.h"

#include <algorithm>
#include <utility>

#include "adfilter/block_words.h"
#include "cache/cache_key.h"
#include "cache/class_memory.h"
#include "cache/health.h"
#include "json/record.h"
#include "vod/fetch/catalogue_fetch.h"
#include "vod/lists/class_probe.h"
#include "vod/lists/query_pairs.h"
#include "vod/lists/source_lookup.h"
#include "vod/lists/stopwatch.h"
#include "vod/reply/by_kind.h"

namespace kq::vod {
namespace {

BrowseReply failed_reply(std::uint32_t page, std::string error) {
  BrowseReply reply;
  reply.page = page;
  reply.error = std::move(error);
  return reply;
}

// Applied to the answer alone: browse_page gives the unchanged failure text to the health record.
std::string browse_error_text(const std::string& failure) {
  if (cache::is_throttled_failure(failure)) return std::string(kThrottledText);
  return failure;
}

// Takes references, so the caller must keep the arguments alive across the await; browse_page
// holds them in its own coroutine frame.
rt::Async<Result<ListPage>> fetch_class_page(const store::Source& source, const std::string& key,
                                             const std::string& type_id, std::uint32_t page) {
  Result<CatalogueReply> reply =
      co_await fetch_catalogue(source, internal::browse_query(key, type_id, page));
  if (!reply) co_return reply.error();
  co_return parse_video_list(source.name, reply->body, reply->kind, kNoLimit, adfilter::is_blocked);
}

// The child classes when the list is a tree.
std::vector<VodClass> keep_child_classes(std::vector<VodClass> classes) {
  std::erase_if(classes, [](const VodClass& c) { return !is_child_class(c); });
  return classes;
}

// Without the classes recorded empty; the whole list when that would leave none.
std::vector<VodClass> skip_empty_classes(const std::vector<VodClass>& classes, const cache::ClassItems& records) {
  std::vector<VodClass> kept;
  for (const VodClass& c : classes) {
    auto it = records.find(class_id_text(c));
    // A class without a record is kept; a recorded false drops it. With classes 1, 2, 3 and the
    // record 2 = false, the result is 1, 3.
    if (it == records.end() || it->second) kept.push_back(c);
  }
  return kept.empty() ? classes : kept;
}

// The non-empty ids of `classes` that `records` does not hold, in order, at most `limit` of them.
std::vector<std::string> unrecorded_ids(const std::vector<VodClass>& classes, const cache::ClassItems& records,
                                        std::size_t limit) {
  std::vector<std::string> ids;
  for (const VodClass& c : classes) {
    if (ids.size() == limit) break;
    std::string id = class_id_text(c);
    if (!id.empty() && !records.contains(id)) ids.push_back(std::move(id));
  }
  return ids;
}

rt::Async<void> probe_in_foreground(const store::Source& source, std::vector<std::string> ids) {
  // Returns before the key lookup, which may itself send requests.
  if (ids.empty()) co_return;
  std::string key = co_await pick_class_key(source);
  co_await probe_class_ids(source, std::move(key), std::move(ids));
}

void start_background_probe(const store::Source& source, const std::vector<VodClass>& answer,
                            const cache::ClassItems& records) {
  std::vector<std::string> ids = unrecorded_ids(answer, records, answer.size());
  if (ids.empty()) return;
  // Records made since the last copy need no probe either.
  const cache::ClassItems latest = cache::CLASS_ITEMS_CACHE().records_of(cache::source_key(source));
  std::erase_if(ids, [&](const std::string& id) { return latest.contains(id); });
  if (!ids.empty()) start_probe_classes(source, std::move(ids));
}

}  // namespace

json::Value to_json(const BrowseReply& reply) {
  json::Object members;
  members.push_back({"items", json::to_value(reply.items)});
  members.push_back({"total", json::Value(static_cast<unsigned long long>(reply.total))});
  members.push_back({"pagecount", json::Value(static_cast<unsigned long long>(reply.pagecount))});
  members.push_back({"page", json::Value(static_cast<unsigned long long>(reply.page))});
  members.push_back({"error", json::Value(reply.error)});
  return json::Value(std::move(members));
}

rt::Async<BrowseReply> browse_page(const store::StateStore& store, std::string source_name, std::string type_id,
                                   std::uint32_t page) {
  const std::uint32_t asked_page = page == 0 ? 1 : page;
  std::optional<store::Source> source = find_enabled_source(store.snapshot_state(), source_name);
  if (!source) co_return failed_reply(asked_page, "源 " + source_name + " 不存在");
  std::string key = co_await pick_class_key(*source);
  // Started after the key search so that its requests do not count towards the response time
  // recorded for the source.
  const internal::Stopwatch watch;
  Result<ListPage> list = co_await fetch_class_page(*source, key, type_id, asked_page);
  if (!list) {
    cache::record_source_failure(source->name, list.message());
    co_return failed_reply(asked_page, browse_error_text(list.message()));
  }
  cache::record_source_success(source->name, watch.elapsed_ms());
  const bool has_items = !list->items.empty();
  // An empty later page says nothing about the class; an empty first page does.
  if (has_items || page <= 1) record_class_items(*source, type_id, has_items);
  co_return BrowseReply{std::move(list->items), list->total, list->pagecount, asked_page, {}};
}

rt::Async<CommandAnswer> browse(const store::StateStore& store, std::string source_name, std::string type_id,
                                std::uint32_t page) {
  BrowseReply reply = co_await browse_page(store, std::move(source_name), std::move(type_id), page);
  co_return to_json(reply);
}

rt::Async<Result<std::vector<VodClass>>> class_list(const store::StateStore& store, std::string source_name) {
  std::optional<store::Source> source = find_enabled_source(store.snapshot_state(), source_name);
  if (!source) co_return make_error(std::string(kNoSuchVideoSource));
  Result<std::vector<VodClass>> fetched = co_await fetch_class_list(*source);
  // A failed fetch and a list without classes give the same empty answer; the error result is left
  // to the missing source.
  if (!fetched || fetched->empty()) co_return std::vector<VodClass>{};
  // One class with a parent makes the list a tree: its top-level classes are dropped and this call
  // probes none of the rest.
  const bool tree = std::any_of(fetched->begin(), fetched->end(), is_child_class);
  std::vector<VodClass> working = tree ? keep_child_classes(std::move(*fetched)) : std::move(*fetched);
  const cache::SourceKey skey = cache::source_key(*source);
  if (!tree) {
    // Up to 12 classes in chunks of 4, thus three rounds, delay the answer, after the key search
    // if no key is remembered.
    co_await probe_in_foreground(
        *source, unrecorded_ids(working, cache::CLASS_ITEMS_CACHE().records_of(skey), kForegroundClassProbes));
  }
  // Copied again because the probe above may have added records; the earlier copy would still show
  // those classes as unknown.
  const cache::ClassItems records = cache::CLASS_ITEMS_CACHE().records_of(skey);
  std::vector<VodClass> answer = skip_empty_classes(working, records);
  // Works on what is left: with 30 unrecorded classes and 12 of them probed and found to have
  // items, 18 ids remain. An id whose foreground probe failed is still unrecorded and is among
  // them.
  if (!tree) start_background_probe(*source, answer, records);
  co_return answer;
}

rt::Async<CommandAnswer> classes(const store::StateStore& store, std::string source_name) {
  Result<std::vector<VodClass>> list = co_await class_list(store, std::move(source_name));
  if (!list) co_return list.error();
  co_return json::to_value(*list);
}

}  // namespace kq::vod
