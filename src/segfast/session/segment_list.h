#pragma once
// The argument check of seg_begin for a list of addresses and a start index.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "segfast/store/seg_timing.h"

namespace kq::segfast {

inline constexpr const char* kInvalidRange = "无效的分片范围";
inline constexpr const char* kInvalidAddress = "无效的分片地址";

// Nothing when the list is usable from `start`; otherwise the first failure's text: kInvalidRange
// for a bad length or start, kInvalidAddress for the first address over the size limits (its own
// or the running total) or not an http(s) URL with a host and no user name or password.
std::optional<std::string> check_segment_list(const std::vector<std::string>& urls, std::uint64_t start,
                                              const SegTiming& timing = default_seg_timing());

}  // namespace kq::segfast
