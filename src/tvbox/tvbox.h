#pragma once
// TVBox configurations: importing their collection sites and parse addresses into the state, and
// writing the state's sources and parse APIs as such a configuration.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/store.h"

namespace kq::tvbox {

struct ImportReport {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;  // always 0: the import never changes an existing source
  std::uint64_t skipped = 0;
  std::vector<std::string> messages;  // one line per refused site, at most 12
  std::uint64_t parses_added = 0;
  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};

// The report as a compact JSON object (added, updated, skipped, messages, parses_added).
std::string report_to_json(const ImportReport& report);

// Adds the new sites and parse addresses of `text` after the existing ones, as one committed change.
// Fails with "JSON 解析失败: {}", the guard text, or the save-failure text.
Result<ImportReport> import_tvbox(store::StateStore& store, std::string_view text);

// The sources and parse APIs as a pretty-printed (two-space) configuration text.
std::string export_tvbox(const store::StateStore& store);

}  // namespace kq::tvbox
