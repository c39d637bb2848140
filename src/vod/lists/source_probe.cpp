/*
 * Measures and counts what a source answers to a page-1 list request. probe_catalogue does the
 * timed fetch and count, and the others shape its outcome: probe_source into a name with a time,
 * bench into rows for many sources at once, test_source into one detailed answer. Failures travel
 * inside ProbeOutcome and become ordinary answers instead of errors.
 */
#include "vod/lists/source_probe.h"

#include <utility>
#include <vector>

#include "adfilter/block_words.h"
#include "json/value.h"
#include "rt/task.h"
#include "vod/fetch/catalogue_fetch.h"
#include "vod/lists/query_pairs.h"
#include "vod/lists/source_lookup.h"
#include "vod/lists/stopwatch.h"
#include "vod/reply/by_kind.h"
#include "xmlapi/catalogue.h"

namespace kq::vod {
namespace {

// Classes and items of a page-1 list reply.
Result<ProbeCounts> count_reply(const std::string& source_name, const CatalogueReply& reply) {
  // Classes are read first because the XML branch below depends on their number. An unreadable
  // class list ends the count, even if the items could be read.
  Result<std::vector<VodClass>> classes = parse_class_list(reply.body, reply.kind);
  if (!classes) return classes.error();
  ProbeCounts counts{reply.kind, classes->size(), 0};
  if (reply.kind == ReplyKind::xml && counts.classes > 0) {
    // A list that carries classes still counts when its videos cannot be read.
    Result<xmlapi::XmlList> videos = xmlapi::parse_xml_video_list(reply.body);
    // This counts the videos as read; the block test and card selection apply only in the other
    // branch.
    counts.items = videos ? videos->items.size() : 0;
  } else {
    // Reached by JSON replies and by XML replies without classes. Here an unreadable list is a
    // failure, as no other count would vouch for the reply.
    Result<ListPage> page = parse_video_list(source_name, reply.body, reply.kind, kNoLimit, adfilter::is_blocked);
    if (!page) return page.error();
    counts.items = page->items.size();
  }
  // One of the two is enough: 0 classes with 20 items passes, and so do 5 classes with 0 items.
  if (counts.classes == 0 && counts.items == 0)
    return make_error(std::string(display_name(reply.kind)) + " 未返回分类或影片");
  return counts;
}

json::Value test_answer(bool ok, std::int64_t ms, std::size_t classes, std::string text) {
  return json::Value(json::Array{json::Value(ok), json::Value(static_cast<long long>(ms)),
                                 json::Value(static_cast<unsigned long long>(classes)), json::Value(std::move(text))});
}

std::string counts_text(const ProbeCounts& c) {
  return std::string(display_name(c.kind)) + " · " + std::to_string(c.classes) + " 类 · " +
         std::to_string(c.items) + " 部";
}

}  // namespace

rt::Async<ProbeOutcome> probe_catalogue(store::Source source) {
  // Started before the request, so the time covers the fetch and, when a reply arrives, its
  // parsing and counting.
  const internal::Stopwatch watch;
  Result<CatalogueReply> reply = co_await fetch_catalogue(source, internal::first_page_query());
  if (!reply) co_return ProbeOutcome{reply.error(), watch.elapsed_ms()};
  Result<ProbeCounts> counts = count_reply(source.name, *reply);
  // Braced initialisers run left to right and the counting is already done, so the clock is read
  // last.
  co_return ProbeOutcome{std::move(counts), watch.elapsed_ms()};
}

rt::Async<std::pair<std::string, std::int64_t>> probe_source(store::Source source) {
  // Passes a copy, since the name is still needed after the probe has ended.
  ProbeOutcome outcome = co_await probe_catalogue(source);
  co_return std::pair{std::move(source.name), outcome.counts ? outcome.elapsed_ms : std::int64_t{-1}};
}

rt::Async<CommandAnswer> bench(const store::StateStore& store) {
  std::vector<std::string> names;
  std::vector<rt::Async<std::pair<std::string, std::int64_t>>> works;
  for (store::Source& source : store.snapshot_state().sources) {
    if (!source.enabled) continue;
    // Pushed in step with works, so index i means the same source in both. The name is copied
    // before the source is moved away, and kept apart because an aborted probe brings back no pair
    // to read it from.
    names.push_back(source.name);
    works.push_back(probe_source(std::move(source)));
  }
  auto timed = co_await rt::join_all(std::move(works));
  json::Array rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::int64_t ms = timed[i] ? timed[i]->second : -1;  // an aborted probe counts as failed
    rows.push_back(json::Value(json::Array{json::Value(names[i]), json::Value(static_cast<long long>(ms))}));
  }
  co_return json::Value(std::move(rows));
}

rt::Async<CommandAnswer> test_source(const store::StateStore& store, std::string source_name) {
  std::optional<store::Source> source = find_enabled_source(store.snapshot_state(), source_name);
  // No request was sent, hence -1 for the time. A failed probe below reports the time it really
  // took.
  if (!source) co_return test_answer(false, -1, 0, std::string(kSourceMissing));
  ProbeOutcome outcome = co_await probe_catalogue(std::move(*source));
  if (!outcome.counts) co_return test_answer(false, outcome.elapsed_ms, 0, outcome.counts.message());
  co_return test_answer(true, outcome.elapsed_ms, outcome.counts->classes, counts_text(*outcome.counts));
}

rt::Async<ClassSample> fetch_first_page(store::Source source, std::string key, std::string class_id) {
  // Not a coroutine itself: it hands on the task of probe_class_page, with the arguments moved
  // into that call.
  return probe_class_page(std::move(source), std::move(key), std::move(class_id));
}

}  // namespace kq::vod
