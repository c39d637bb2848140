// Entries of the self-update: not in this build yet. Each reads its arguments by the table's types
// and answers that the command is not available; never a made-up result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "main/entries.h"

namespace kq::main::entries {

namespace {

using Text = std::string;
using OptText = std::optional<std::string>;
using OptBool = std::optional<bool>;
using TextList = std::vector<std::string>;
// The support addresses of a segment session; their own form arrives with the session subsystem.
using OptSupportUrls = std::optional<json::Value>;

template <class... T>
void not_available_after_args(CommandCall& call, std::array<std::string_view, sizeof...(T)> keys) {
  if (call.args<T...>(keys)) call.answer_not_available();
}

}  // namespace

// Self-update.
rt::Async<void> update_check(CommandCall call) {
  not_available_after_args<>(call, {});
  co_return;
}
rt::Async<void> update_download(CommandCall call) {
  not_available_after_args<Text, Text, std::uint64_t, OptText>(call, {"url", "name", "size", "md5"});
  co_return;
}
void update_download_state(CommandCall& call) { not_available_after_args<>(call, {}); }
void update_apply(CommandCall& call) { not_available_after_args<Text>(call, {"path"}); }

}  // namespace kq::main::entries
