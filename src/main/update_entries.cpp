// Entries of the self-update: the check, the download with its progress, and the apply that hands the
// program over to the update script and ends the process.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "main/entries.h"
#include "main/startup.h"
#include "main/version.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/download.h"
#include "update/program_kind.h"

namespace kq::main::entries {

namespace {
// Read at start-up, before anything can replace the program's file.
[[maybe_unused]] const bool kProgramPathRead = (update::running_program_path(), true);
}  // namespace

rt::Async<void> update_check(CommandCall call) {
  if (!call.args<>({})) co_return;
  Result<update::UpdateInfo> info = co_await update::update_check(std::string(APP_VERSION));
  if (!info) {
    call.answer_message(info.message());
    co_return;
  }
  call.answer_value(update::to_json(*info));
}

rt::Async<void> update_download(CommandCall call) {
  auto a = call.args<std::string, std::string, std::uint64_t, std::optional<std::string>>({"url", "name", "size", "md5"});
  if (!a) co_return;
  update::DownloadOrder order{std::move(std::get<0>(*a)), std::move(std::get<1>(*a)), std::get<2>(*a),
                              std::move(std::get<3>(*a))};
  Result<std::string> path = co_await update::update_download(std::move(order), update::running_program_kind());
  if (!path) {
    call.answer_message(path.message());
    co_return;
  }
  call.answer_text(*path);
}

void update_download_state(CommandCall& call) {
  if (!call.args<>({})) return;
  call.answer_value(update::to_json(update::update_download_state()));
}

void update_apply(CommandCall& call) {
  std::optional<std::string> path = call.arg<std::string>("path");
  if (!path) return;
  const update::ApplyHooks hooks{end_segment_sessions, request_app_exit, std::chrono::milliseconds(600)};
  call.answer_status(update::update_apply(*path, hooks));
}

}  // namespace kq::main::entries
