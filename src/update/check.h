#pragma once
// The update check: the latest release of the release service, whether it is newer than the running
// version, its program asset and that asset's MD5 digest from the release notes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/result.h"
#include "rt/runtime.h"
#include "update/program_kind.h"

namespace kq::update {

// The release service's public REST address and the path of the program's latest release.
inline constexpr std::string_view kReleaseServiceBase = "https://api.github.com";
inline constexpr std::string_view kLatestReleasePath = "/repos/Tarnwick/korvid-qeld/releases/latest";
// A longer release reply is refused.
inline constexpr std::size_t kReleaseReplyLimit = 8u << 20;

struct UpdateInfo {
  std::string current;
  std::string latest;
  bool has_update = false;
  std::string notes;
  std::string html_url;
  std::string published_at;
  std::string asset_name;
  std::string asset_url;
  std::uint64_t asset_size = 0;
  std::optional<std::string> asset_md5;
};

// The answer's JSON object, members in the order above.
json::Value to_json(const UpdateInfo& info);

// Reads a release reply (the bytes of a 2xx answer) for the running version `current`.
Result<UpdateInfo> read_release(std::string_view body, std::string_view current, const ProgramKind& kind);

// Asks the release service over the routes of the address and remembers the route of the first 2xx
// answer. Fails with "无法连接更新服务：…", "读取更新信息失败：…", "更新信息解析失败：…" or
// "更新信息缺少版本号".
rt::Async<Result<UpdateInfo>> update_check(std::string current_version);

// Test seam: the base address used instead of kReleaseServiceBase (empty restores it).
void set_release_service_base(std::string base);

}  // namespace kq::update
