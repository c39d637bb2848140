#pragma once
// The category view's commands: one page of one class of a source, and the classes of a source
// without those known to be empty.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "vod/lists/answer.h"
#include "records/records.h"

namespace kq::vod {

inline constexpr std::string_view kThrottledText = "源站请求太频繁，稍等几秒再点「重新加载」";
inline constexpr std::string_view kNoSuchVideoSource = "视频源不存在";
// Classes probed before `classes` answers; the rest go to the background probe.
inline constexpr std::size_t kForegroundClassProbes = 12;

struct BrowseReply {
  std::vector<VodView> items;
  std::uint64_t total = 0;
  std::uint64_t pagecount = 0;
  std::uint32_t page = 1;
  std::string error;  // empty on success
  friend bool operator==(const BrowseReply&, const BrowseReply&) = default;
};

json::Value to_json(const BrowseReply& reply);

// Never fails: every failure is an `error` text. `store` must outlive the call.
rt::Async<BrowseReply> browse_page(const store::StateStore& store, std::string source_name, std::string type_id,
                                   std::uint32_t page);
// browse_page as the command's answer (always a value).
rt::Async<CommandAnswer> browse(const store::StateStore& store, std::string source_name, std::string type_id,
                                std::uint32_t page);

// The classes, or the message "视频源不存在". May start the detached background probe.
rt::Async<Result<std::vector<VodClass>>> class_list(const store::StateStore& store, std::string source_name);
rt::Async<CommandAnswer> classes(const store::StateStore& store, std::string source_name);

}  // namespace kq::vod
