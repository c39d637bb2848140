// Entries of the segment accelerator: the sessions and their serving over the process-wide registry,
// and the usage and purge of the segment root.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "json/value.h"
#include "main/entries.h"
#include "rt/blocking.h"
#include "segfast/session/serve.h"
#include "segfast/session/sessions.h"
#include "segfast/session/support_urls.h"
#include "segfast/store/store.h"

// g++ 12 at -O2 pairs Asio's recycled coroutine-frame allocation with the sized delete of the frame
// and reports a mismatch that is not there (the same false report the sanitizer builds show).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kq::main::entries {

namespace {

using Text = std::string;
using OptBool = std::optional<bool>;
using TextList = std::vector<std::string>;
using OptSupportUrls = std::optional<segfast::SupportUrls>;

// Bytes come first, then files: 3 files of 900 bytes in total give [900,3]. The page reads by
// position, and imgcache_stats uses the opposite order.
json::Value usage_pair(const segfast::Usage& usage) {
  return json::Value(json::Array{json::Value(usage.bytes), json::Value(usage.files)});
}

}  // namespace

// Answers with raw bytes instead of JSON. There is no message branch after the await: whatever
// string the session layer returns goes out as it is, an empty one too.
rt::Async<void> seg_get(CommandCall call) {
  auto args = call.args<Text, std::uint64_t, OptBool, OptBool>({"session", "sn", "preview", "repair"});
  if (!args) co_return;
  auto [session, sn, preview, repair] = std::move(*args);
  // An absent or null flag counts as false, so {"session":"a","sn":4} asks for segment number 4
  // with neither preview nor repair.
  std::string bytes = co_await segfast::seg_get(segfast::seg_sessions(), std::move(session), sn,
                                                preview.value_or(false), repair.value_or(false));
  call.answer_bytes(std::move(bytes));
}

rt::Async<void> seg_support(CommandCall call) {
  auto args = call.args<Text, Text, bool>({"session", "url", "key"});
  if (!args) co_return;
  // The bindings own their values, having been moved out of the tuple, so the strings can be moved
  // on into the awaited call. The flag key, unlike those of seg_get, is required.
  auto [session, url, key] = std::move(*args);
  std::string bytes = co_await segfast::seg_support(segfast::seg_sessions(), std::move(session), std::move(url), key);
  call.answer_bytes(std::move(bytes));
}

// Opens a session and answers its id as a JSON string, which the page passes back to the other
// session commands. A failure to begin is answered with its message.
rt::Async<void> seg_begin(CommandCall call) {
  auto args = call.args<TextList, std::uint64_t, OptSupportUrls>({"urls", "start", "support"});
  if (!args) co_return;
  auto [urls, start, support] = std::move(*args);
  // A call without support urls starts with a default-built SupportUrls.
  Result<std::string> id = co_await segfast::seg_sessions().begin(std::move(urls), start,
                                                                   std::move(support).value_or(segfast::SupportUrls{}));
  if (!id) {
    call.answer_message(id.message());
    co_return;
  }
  call.answer_text(*id);
}

rt::Async<void> seg_end(CommandCall call) {
  std::optional<Text> id = call.arg<Text>("id");
  if (!id) co_return;
  // Nothing is returned from ending, so the page gets null whether or not the id named a session.
  segfast::seg_sessions().end(*id);
  call.answer_null();
}

void seg_progress(CommandCall& call) {
  std::optional<Text> id = call.arg<Text>("id");
  if (!id) return;
  const segfast::SegProgress p = segfast::seg_sessions().progress(*id);
  // The six values have no names in the answer, so their order is the contract with the page; a
  // new one belongs at the end.
  call.answer_value(json::Value(json::Array{json::Value(p.done), json::Value(p.count), json::Value(p.bytes),
                                            json::Value(p.active), json::Value(p.finished),
                                            json::Value(p.failed)}));
}

void seg_ranges(CommandCall& call) {
  std::optional<Text> id = call.arg<Text>("id");
  if (!id) return;
  // Stays empty when the registry gives no ranges, and the answer is then [] rather than null.
  json::Array pairs;
  for (const auto& [first, end] : segfast::seg_sessions().ranges(*id)) {
    pairs.emplace_back(json::Array{json::Value(first), json::Value(end)});
  }
  call.answer_value(json::Value(std::move(pairs)));
}

void seg_prioritize(CommandCall& call) {
  auto args = call.args<Text, std::uint64_t>({"id", "sn"});
  if (!args) return;
  // The bindings refer into args, which outlives the synchronous call below.
  const auto& [id, sn] = *args;
  segfast::seg_sessions().prioritize(id, sn);
  call.answer_null();
}

rt::Async<void> seg_purge(CommandCall call) {
  // The environment is fetched and stored in the closure before the hand-over, so the job on the
  // blocking pool works on its own value and does not go back to the session registry.
  auto purge_job = [env = segfast::seg_sessions().env()] { return segfast::purge_segment_cache(env); };
  Result<segfast::Usage> freed = co_await rt::run_blocking(std::move(purge_job));
  // A failed purge is answered with a default-built Usage, not with a message, so the page always
  // receives a pair.
  call.answer_value(usage_pair(freed ? *freed : segfast::Usage{}));
}

// Measures the segment root directly in the dispatcher, without the hand-over to the blocking pool
// that seg_purge makes.
void seg_usage(CommandCall& call) {
  call.answer_value(usage_pair(segfast::store_usage(segfast::seg_sessions().env().root)));
}

}  // namespace kq::main::entries
