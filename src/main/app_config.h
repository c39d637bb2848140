#pragma once
// The compiled configuration of the application and the context built from it at start-up.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/assets.h"
#include "shell/gtk_shell.h"

namespace kq::main {

// Fixed at build time; nothing of it is read from a file or changed by the user.
struct AppConfig {
  std::string product_name = "Korvid Qeld";
  std::string version;  // APP_VERSION
  std::string identifier = "com.korvid.qeld";
  std::string package_name = "korvidqeld";
  std::string frontend_dir = "frontend";  // compiled into EMBEDDED_ASSETS
  std::string icon_file = "icon.png";     // the one packaging icon
  shell::WindowSpec window;               // the one window, "main"
  // No content security policy is configured, and the shell exposes no core facilities that would
  // need an access list: the page reaches only the program's own commands.
};

// The compiled configuration.
AppConfig app_config();

// What start-up hands to the shell: the configuration, the page's files and the window icon.
struct AppContext {
  AppConfig config;
  std::span<const shell::AssetEntry> assets;
  bool has_icon = false;  // the embedded icon decoded as a PNG; otherwise the window has none

  // The options of the windowed shell for this context.
  shell::GtkShellOptions shell_options() const;
};

// Builds the context from app_config() and EMBEDDED_ASSETS. Fails when the first page is missing or
// cannot be decoded; a broken icon only leaves the window without one.
Result<AppContext> build_app_context();
// The same from given assets (tests).
Result<AppContext> build_app_context(std::span<const shell::AssetEntry> assets);

// Runs build_app_context on a thread of its own with an 8 MiB stack and waits for it. Fails when the
// thread cannot be started or the context cannot be built.
inline constexpr std::size_t kContextThreadStack = 8u << 20;
Result<AppContext> run_context_thread();
// The same with another builder (tests look at the thread it runs on).
Result<AppContext> run_context_thread(const std::function<Result<AppContext>()>& build);

// The label pattern of the one window: matches only "main".
std::string_view main_window_pattern();

}  // namespace kq::main
