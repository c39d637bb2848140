// Entries of the segment accelerator: not in this build yet. Each reads its arguments by the table's
// types and answers that the command is not available; never a made-up result.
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

// Segment sessions.
rt::Async<void> seg_get(CommandCall call) {
  not_available_after_args<Text, std::uint64_t, OptBool, OptBool>(call, {"session", "sn", "preview", "repair"});
  co_return;
}
rt::Async<void> seg_support(CommandCall call) {
  not_available_after_args<Text, Text, bool>(call, {"session", "url", "key"});
  co_return;
}
rt::Async<void> seg_begin(CommandCall call) {
  not_available_after_args<TextList, std::uint64_t, OptSupportUrls>(call, {"urls", "start", "support"});
  co_return;
}
rt::Async<void> seg_end(CommandCall call) {
  not_available_after_args<Text>(call, {"id"});
  co_return;
}
void seg_progress(CommandCall& call) { not_available_after_args<Text>(call, {"id"}); }
void seg_ranges(CommandCall& call) { not_available_after_args<Text>(call, {"id"}); }
rt::Async<void> seg_purge(CommandCall call) {
  not_available_after_args<>(call, {});
  co_return;
}
void seg_usage(CommandCall& call) { not_available_after_args<>(call, {}); }
void seg_prioritize(CommandCall& call) { not_available_after_args<Text, std::uint64_t>(call, {"id", "sn"}); }

}  // namespace kq::main::entries
