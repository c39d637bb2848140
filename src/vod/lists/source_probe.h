#pragma once
// Probing sources from the settings view: page 1 of the plain list, counting classes and items,
// without the caches, the health records or the trip rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "vod/lists/answer.h"
#include "vod/lists/class_probe.h"
#include "vod/reply/reply_kind.h"

namespace kq::vod {

inline constexpr std::string_view kSourceMissing = "源不存在";

struct ProbeCounts {
  ReplyKind kind = ReplyKind::json;
  std::size_t classes = 0;
  std::size_t items = 0;
};

struct ProbeOutcome {
  Result<ProbeCounts> counts;  // or the failure text
  std::int64_t elapsed_ms = 0;  // measured up to the end or the failure
};

// Sends "ac"="list", "pg"="1" exactly so.
rt::Async<ProbeOutcome> probe_catalogue(store::Source source);
// The source's name with the milliseconds, -1 on failure.
rt::Async<std::pair<std::string, std::int64_t>> probe_source(store::Source source);

// [[name, ms], ...] for every enabled source, in list order. Never fails.
rt::Async<CommandAnswer> bench(const store::StateStore& store);
// [ok, ms, classes, text]. Never fails.
rt::Async<CommandAnswer> test_source(const store::StateStore& store, std::string source_name);

// Page 1 of one class for the classes command; the same request as probe_class_page.
rt::Async<ClassSample> fetch_first_page(store::Source source, std::string key, std::string class_id);

}  // namespace kq::vod
