// The program: the prepared state, the context built on its own thread, then the window's event loop
// on the main thread until the window is gone.
#include "main/startup.h"
#include "shell/gtk_shell.h"
#include "store/store.h"

int main() {
  kq::main::prepare_process(kq::store::process_store());
  kq::main::AppContext context = kq::main::build_context_or_abort();
  kq::shell::GtkShell shell(context.shell_options());
  kq::main::attach_app(shell);
  kq::main::run_until_end(shell);
}
