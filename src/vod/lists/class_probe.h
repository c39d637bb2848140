#pragma once
// Per source: which query key selects a class (type_id, t, type, tid or class), found by comparing
// list replies with and without it, and whether page 1 of a class has any item. Both are kept in
// the class memories of the cache module; nothing here reports a failure to a command.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_key.h"
#include "platform/result.h"
#include "rt/runtime.h"
#include "store/model.h"
#include "vod/fetch/catalogue_url.h"
#include "records/records.h"

namespace kq::vod {

inline constexpr std::array<std::string_view, 5> kClassKeyCandidates = {"type_id", "t", "type", "tid", "class"};
inline constexpr std::string_view kFallbackClassKey = "type_id";
// Class pages probed at the same time by one probe.
inline constexpr std::size_t kClassProbeChunk = 4;

// What one list request says about a page.
struct ListSample {
  std::string first_id;     // id of the first kept item; empty when none
  std::uint64_t total = 0;  // the total the reply states
  friend bool operator==(const ListSample&, const ListSample&) = default;
};

// value_to_text of type_id (and of type_pid for the parent).
std::string class_id_text(const VodClass& c);
// Parent text neither empty nor "0".
bool is_child_class(const VodClass& c);

void store_class_key(cache::SourceKey key, std::string class_key);
// Nothing for an empty class id.
void record_class_items(const store::Source& source, std::string class_id, bool has_items);

// One uncached list request, read with at most one card kept; records nothing.
rt::Async<Result<ListSample>> fetch_list_sample(store::Source source, QueryParams params);
// The classes of the reply to "ac"="list", in reply order.
rt::Async<Result<std::vector<VodClass>>> fetch_class_list(store::Source source);
// The remembered key, or the search (at most 12 requests one after another); never fails.
rt::Async<std::string> pick_class_key(store::Source source);

struct ClassSample {
  std::string class_id;
  Result<ListSample> sample;
};
// Page 1 of one class: "ac"="list", "pg"="1", then (key, id).
rt::Async<ClassSample> probe_class_page(store::Source source, std::string key, std::string class_id);

// Probes the ids in chunks of kClassProbeChunk and records whether each has items; failed ids record
// nothing. `key` is the class key to use.
rt::Async<void> probe_class_ids(store::Source source, std::string key, std::vector<std::string> class_ids);
// The background probe: the key search, then probe_class_ids.
rt::Async<void> probe_classes(store::Source source, std::vector<std::string> class_ids);
// Starts probe_classes as a detached task on the run time; nothing keeps a handle to it.
void start_probe_classes(store::Source source, std::vector<std::string> class_ids);

}  // namespace kq::vod
