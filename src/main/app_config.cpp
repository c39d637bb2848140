/*
 * Assembles the compiled configuration and the context the shell starts from, checking the
 * embedded page and icon on the way. build_app_context does the checks, and shell_options later
 * turns the context into window options. run_context_thread runs a builder on its own pthread and
 * takes the result back through a slot on the caller's stack.
 */
#include "main/app_config.h"

#include <pthread.h>

#include <cstring>
#include <optional>
#include <utility>

#include "main/version.h"

namespace kq::main {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// A missing entry, a failed decode and a wrong beginning all give false. Only the signature is
// compared, not the image data after it.
bool decodes_as_png(std::span<const shell::AssetEntry> assets, std::string_view key) {
  const shell::AssetEntry* entry = shell::find_asset(assets, key);
  if (!entry) return false;
  Result<std::string> png = shell::brotli_decode(entry->data, 1u << 20);
  return png && png->starts_with(kPngSignature);
}

}  // namespace

AppConfig app_config() {
  AppConfig config;
  config.version = std::string(APP_VERSION);
  config.window.label = std::string(main_window_pattern());
  config.window.page = "/index.html";
  // This path is also the asset key of the icon, hence the leading slash.
  config.window.icon = "/" + config.icon_file;
  return config;
}

shell::GtkShellOptions AppContext::shell_options() const {
  shell::GtkShellOptions options;
  options.window = config.window;
  if (!has_icon) options.window.icon.clear();
  options.assets = assets;
  return options;
}

Result<AppContext> build_app_context(std::span<const shell::AssetEntry> assets) {
  AppContext context;
  context.config = app_config();
  context.assets = assets;
  const shell::AssetEntry* page = shell::find_asset(assets, context.config.window.page);
  if (!page) return make_error("页面文件 " + context.config.window.page + " 不在程序中");
  // The decoded text is dropped; decoding here only makes a broken page fail at start-up.
  if (Result<std::string> decoded = shell::brotli_decode(page->data); !decoded) {
    return make_error("页面文件 " + context.config.window.page + " 无法解码: " + decoded.message());
  }
  context.has_icon = decodes_as_png(assets, context.config.window.icon);
  return context;
}

Result<AppContext> build_app_context() { return build_app_context(shell::EMBEDDED_ASSETS); }

namespace {

// Both pointers into the caller's frame stay valid because run_context_thread joins before it
// returns.
struct ContextSlot {
  const std::function<Result<AppContext>()>* build;
  std::optional<Result<AppContext>> result;
};

void* context_thread_body(void* arg) {
  auto* slot = static_cast<ContextSlot*>(arg);
  slot->result.emplace((*slot->build)());
  return nullptr;
}

}  // namespace

Result<AppContext> run_context_thread() {
  // The lambda selects the overload without arguments.
  return run_context_thread([] { return build_app_context(); });
}

Result<AppContext> run_context_thread(const std::function<Result<AppContext>()>& build) {
  pthread_attr_t attr;
  // pthread functions return the error number and do not set errno, so `rc` goes to strerror.
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return make_error(std::string("无法准备上下文线程: ") + std::strerror(rc), rc);
  }
  ContextSlot slot{&build, std::nullopt};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  // Skipped when the stack size was refused, so both failures share one report and the attributes
  // are destroyed on either path.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_body, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) return make_error(std::string("无法启动上下文线程: ") + std::strerror(rc), rc);
  // The slot may be read only after the join.
  pthread_join(thread, nullptr);
  if (!slot.result) return make_error("上下文线程没有结果");
  return std::move(*slot.result);
}

std::string_view main_window_pattern() { return shell::kMainWindow; }

}  // namespace kq::main
