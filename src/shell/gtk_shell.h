#pragma once
// The shell on GTK 3 + WebKitGTK 4.1: one window showing the embedded page on the app:// scheme, with
// the invoke bridge injected into that page only.
#include <memory>
#include <span>
#include <string>

#include "shell/assets.h"
#include "shell/shell.h"

namespace kq::shell {

struct WindowSpec {
  std::string label{kMainWindow};
  std::string title = "Korvid Qeld - 高效影视聚合";
  std::string page = "/index.html";  // key of the first page among the assets
  int width = 1280;                  // inner size, logical pixels
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  std::string icon = "/icon.png";    // key of the window icon; none when missing or unreadable
};

struct GtkShellOptions {
  WindowSpec window;
  std::span<const AssetEntry> assets = EMBEDDED_ASSETS;
  // Lets a WebDriver session drive the window; only for the window tests (the `--automation` flag).
  bool automation = false;
};

// The page's origin and the bridge endpoint on it (calls are same-origin POSTs).
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kIpcPath = "/__ipc";

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_invoke_handler(InvokeHandler handler) override;
  void set_setup_hook(SetupHook hook) override;
  void set_window_destroyed_listener(WindowDestroyedListener listener) override;
  void set_page_reload_listener(PageReloadListener listener) override;
  // Fails when there is no display or the window cannot be created.
  Result<int> run() override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  void request_exit(int status) override;

  struct Core;  // shared with answers and handles that may outlive the shell

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kq::shell
