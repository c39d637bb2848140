// The program: the prepared state, the context built on its own thread, then the window's event loop
// on the main thread until the window is gone.
#include <string_view>

#include "main/startup.h"
#include "shell/gtk_shell.h"
#include "store/store.h"

namespace {

// `--automation` (window tests only) lets WebKitWebDriver drive the window.
bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  kq::main::prepare_process(kq::store::process_store());
  kq::main::AppContext context = kq::main::build_context_or_abort();
  kq::shell::GtkShellOptions options = context.shell_options();
  options.automation = automation_requested(argc, argv);
  kq::shell::GtkShell shell(options);
  kq::main::attach_app(shell);
  kq::main::run_until_end(shell);
}
