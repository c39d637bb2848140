/*
 * Maps command names to entry functions and starts the matching one. One constant table holds
 * name, mode and entry pointer together; a second array with just the names and modes is derived
 * from it at compile time for outside readers. A request is compared with the rows in order, then
 * either run on the spot with a CommandCall on the stack or moved into a spawned task that builds
 * the CommandCall itself. A request whose name matches no row is reported with false and gets no
 * answer here.
 */
#include "main/command_table.h"

#include <array>
#include <string>
#include <utility>

#include "main/entries.h"
#include "rt/task.h"

namespace kq::main {

namespace {

// Exactly one of the two pointers is set in a row; start_entry picks the way to run by testing
// sync, so a row with neither would call a null async entry.
struct CommandRow {
  CommandInfo info;
  entries::SyncEntry sync = nullptr;
  entries::AsyncEntry async = nullptr;
};

constexpr CommandRow S(std::string_view name, entries::SyncEntry entry) {
  return {{name, CommandMode::sync}, entry, nullptr};
}
constexpr CommandRow A(std::string_view name, entries::AsyncEntry entry) {
  return {{name, CommandMode::async}, nullptr, entry};
}

using namespace entries;

// The size must equal the number of rows. More rows fail to compile, but fewer would leave rows
// with an empty name and null entries, which a request with an empty command would match.
constexpr std::array<CommandRow, 48> kTable{{
    S("get_state", get_state),
    S("del_history", del_history),
    S("storage_error", storage_error),
    S("set_volume", set_volume),
    S("set_auto_next", set_auto_next),
    S("set_sources", set_sources),
    S("set_settings", set_settings),
    S("add_favorite", add_favorite),
    S("del_favorite", del_favorite),
    S("add_history", add_history),
    S("clear_history", clear_history),
    S("update_progress", update_progress),
    A("home", home),
    A("browse", browse),
    A("search", search),
    A("classes", classes),
    A("detail", detail),
    A("play_lines", play_lines),
    A("bench", bench),
    S("version", version),
    A("cover", cover),
    S("imgcache_stats", imgcache_stats),
    S("imgcache_clear", imgcache_clear),
    S("clear_caches", clear_caches),
    S("source_health", source_health),
    S("search_unsupported", search_unsupported),
    S("net_routing", net_routing),
    A("net_probe", net_probe),
    S("import_tvbox", import_tvbox),
    S("export_tvbox", export_tvbox),
    S("reorder_sources", reorder_sources),
    A("test_source", test_source),
    S("set_parses", set_parses),
    A("test_parse", test_parse),
    A("resolve_play_url", resolve_play_url),
    A("update_check", update_check),
    A("update_download", update_download),
    S("update_download_state", update_download_state),
    S("update_apply", update_apply),
    A("seg_get", seg_get),
    A("seg_support", seg_support),
    A("seg_begin", seg_begin),
    A("seg_end", seg_end),
    S("seg_progress", seg_progress),
    S("seg_ranges", seg_ranges),
    A("seg_purge", seg_purge),
    S("seg_usage", seg_usage),
    S("seg_prioritize", seg_prioritize),
}};

constexpr std::array<CommandInfo, kTable.size()> infos() {
  std::array<CommandInfo, kTable.size()> out{};
  for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].info;
  return out;
}
// Has static storage, so the span handed out by command_table stays valid for the whole run.
constexpr std::array<CommandInfo, kTable.size()> kInfos = infos();

// The whole request lives in the task: the arguments are read there, not on the UI thread.
rt::Async<void> run_in_task(entries::AsyncEntry entry, shell::CommandRequest request, CommandEnv env) {
  // The request and the environment are the task's own copies, since the dispatcher's references
  // may be gone by the time this runs.
  co_await entry(CommandCall(std::move(request), env));
}

void start_entry(const CommandRow& row, shell::CommandRequest request, const CommandEnv& env) {
  if (row.sync) {
    // The call lives only until the entry returns, so a synchronous entry must answer before that
    // and keep no reference to it.
    CommandCall call(std::move(request), env);
    row.sync(call);
    return;
  }
  rt::spawn(run_in_task(row.async, std::move(request), env));
}

}  // namespace

std::span<const CommandInfo> command_table() { return kInfos; }

bool dispatch_command(shell::CommandRequest request, const CommandEnv& env) {
  for (const CommandRow& row : kTable) {
    if (row.info.name == request.command) {
      // The request is moved from here, so the loop must not go on to compare its name again.
      start_entry(row, std::move(request), env);
      return true;
    }
  }
  return false;
}

bool dispatch_command(shell::CommandRequest request) {
  return dispatch_command(std::move(request), CommandEnv{&store::process_store()});
}

// Has a single signature, so it can be given as a handler without choosing between the
// dispatch_command overloads.
bool dispatch_command_once(shell::CommandRequest request) { return dispatch_command(std::move(request)); }

std::string not_available_message(std::string_view command) {
  return "命令 " + std::string(command) + " 尚未实现";
}

}  // namespace kq::main
