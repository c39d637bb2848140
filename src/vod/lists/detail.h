#pragma once
// One title of one source: the lookup over up to two request kinds with one retry after a transient
// failure, kept in the detail cache when it has play lines; and the two commands built on it.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "vod/lists/answer.h"
#include "records/records.h"

namespace kq::vod {

inline constexpr std::string_view kTitleNotReturned = "源没有返回这部影片的详情";
inline constexpr std::string_view kFailureSeparator = "；";

// Waits of the title lookup; tests shorten them.
struct DetailTimes {
  std::chrono::milliseconds retry_wait{250};
};

// Every "；"-separated part is a failed read, an empty reply, a network error, a time-out or one of
// the statuses 408, 500, 502, 503, 504.
bool is_transient_failure(std::string_view text);
// "detail" then "videolist", or the other way round for XML sources (also auto ones whose address
// looks like XML).
std::array<std::string_view, 2> detail_request_kinds(const store::Source& source);

struct FoundVod {
  Vod vod;
  std::vector<PlayLine> lines;
};

rt::Async<Result<FoundVod>> fetch_detail(store::Source source, std::string id, bool need_lines,
                                         DetailTimes times = {});

// The Vod, null for a missing source, or the failure message. `store` must outlive the call.
rt::Async<CommandAnswer> detail(const store::StateStore& store, std::string source_name, std::string id,
                                DetailTimes times = {});
// The play lines, [] for a missing source, or the failure message.
rt::Async<CommandAnswer> play_lines(const store::StateStore& store, std::string source_name, std::string id,
                                    DetailTimes times = {});

}  // namespace kq::vod
