#include "main/startup.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "adfilter/block_words.h"
#include "cache/clear.h"
#include "main/command_table.h"
#include "main/diag_probe.h"

namespace kq::main {

namespace {

// Hook points of subsystems that are not in this build yet; each does nothing until its subsystem
// lands and is called from here.

// Segment store: removes the folders that earlier processes left behind (without purge).
void sweep_store_dirs_hook() {}

}  // namespace

// Segment sessions: ends every session (the window is gone, or the program is about to be replaced).
void end_segment_sessions() {}

void prepare_process(store::StateStore& store) {
  sweep_store_dirs_hook();
  store::open_store(store);
  // Later changes of sources and settings empty the catalogue memories and renew the class-name
  // words through these hooks; the loaded settings give the first words.
  cache::install_store_hooks(store);
  adfilter::apply_block_classes(store.snapshot_state().settings);
}

void handle_window_event(const std::string& /*label*/) { end_segment_sessions(); }

AppContext build_context_or_abort() {
  return build_context_or_abort([] { return build_app_context(); });
}

AppContext build_context_or_abort(const std::function<Result<AppContext>()>& build) {
  Result<AppContext> context = run_context_thread(build);
  if (!context) {
    std::fprintf(stderr, "启动失败: %s\n", context.message().c_str());
    std::abort();
  }
  return std::move(context).value();
}

void attach_app(shell::Shell& shell) {
  shell.set_setup_hook([](shell::Shell& s) { setup_app(s); });
  shell.set_window_destroyed_listener(handle_window_event);
  shell.set_invoke_handler(dispatch_command_once);
}

void run_until_end(shell::Shell& shell) {
  Result<int> status = shell.run();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    std::abort();
  }
  shell::exit_process(*status);
}

}  // namespace kq::main
