#include "main/startup.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "adfilter/block_words.h"
#include "cache/clear.h"
#include "main/command_table.h"
#include "main/diag_probe.h"
#include "segfast/session/sessions.h"
#include "segfast/store/store.h"

namespace kq::main {

// Segment sessions: ends every session (the window is gone, its page reloaded, or the program is
// about to be replaced).
void end_segment_sessions() { segfast::clear_sessions(); }

namespace {
// Fragment bodies are buffers of about a megabyte, filled on the HTTP engine's thread and freed on the
// blocking pool. glibc's defaults give each one fresh mapped pages and hand them back on free, so
// every fragment paid its size again in page faults and zeroing; kept in the heap they are reused.
void keep_large_buffers_in_heap() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
}
}  // namespace

void prepare_process(store::StateStore& store) {
  keep_large_buffers_in_heap();
  // Store folders that earlier processes left behind go first, before anything else starts.
  segfast::sweep_store_dirs(false, segfast::default_store_env());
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

namespace {
// The shell that attach_app was given, for the entries that end the process (update_apply).
std::atomic<shell::Shell*> attached_shell{nullptr};
}  // namespace

void request_app_exit(int status) {
  shell::Shell* shell = attached_shell.load();
  if (!shell) shell::exit_process(status);
  shell->request_exit(status);
}

void attach_app(shell::Shell& shell) {
  attached_shell.store(&shell);
  shell.set_setup_hook([](shell::Shell& s) { setup_app(s); });
  shell.set_window_destroyed_listener(handle_window_event);
  // A reloaded page starts over: the sessions of the page that was left must not hold the cap.
  shell.set_page_reload_listener(end_segment_sessions);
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
