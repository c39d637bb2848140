// The program: the prepared state, the context built on its own thread, then the window's event loop
// on the main thread until the window is gone.
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/startup.h"
#include "net/clients.h"
#include "shell/gtk_shell.h"
#include "store/store.h"
#include "update/check.h"

namespace {

// `--automation` (window tests only) lets WebKitWebDriver drive the window.
bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") return true;
  }
  return false;
}

// The window tests' seams, taken only together with `--automation`: the update check asks the release
// service at KQ_TEST_RELEASE_BASE and the direct client also trusts the CA in KQ_TEST_CA_FILE. Without
// the flag both are ignored, so no variable of a user's environment can point the self-update (which
// runs what it downloads) at another service or make the program trust another certificate. Runs
// before anything builds the direct client.
void take_test_seams() {
  if (const char* ca = std::getenv("KQ_TEST_CA_FILE"); ca && *ca) {
    kq::net::ClientTuning tuning;
    tuning.extra_ca_file = ca;
    kq::net::set_client_tuning(std::move(tuning));
  }
  if (const char* base = std::getenv("KQ_TEST_RELEASE_BASE"); base && *base) {
    kq::update::set_release_service_base(base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool automation = automation_requested(argc, argv);
  if (automation) take_test_seams();
  kq::main::prepare_process(kq::store::process_store());
  kq::main::AppContext context = kq::main::build_context_or_abort();
  kq::shell::GtkShellOptions options = context.shell_options();
  options.automation = automation;
  kq::shell::GtkShell shell(options);
  kq::main::attach_app(shell);
  kq::main::run_until_end(shell);
}
