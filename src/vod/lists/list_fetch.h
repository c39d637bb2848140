#pragma once
// One list request to one source through the list cache with its health record, and the same
// request to many sources at once with the trip rule applied.
#include <cstddef>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "store/model.h"
#include "vod/fetch/catalogue_url.h"
#include "records/records.h"

namespace kq::vod {

struct ListRequest {
  store::Source source;
  std::string ac;       // as the cache key shows it: "list" for home, "videolist" for search
  QueryParams params;   // sent after "ac", in order
  std::size_t max = 0;  // cards kept from the reply
};

// Never fails: a failure is recorded (health or search marks) and gives an empty list. A request with
// a "wd" parameter also recognises a JSON msg/message that says search is disabled.
rt::Async<std::vector<VodView>> fetch_list_cached(ListRequest request);

// Skips disabled and tripped sources, asks the others all at once, and concatenates their cards in
// source order.
rt::Async<std::vector<VodView>> fetch_from_sources(std::vector<store::Source> sources, std::string ac,
                                                   QueryParams params, std::size_t max);

}  // namespace kq::vod
