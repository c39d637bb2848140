/*
 * Shows one GTK window with a WebKit view and serves both its files and its command calls through
 * a custom URI scheme. run() starts the loop, and the window is built inside it. Each request then
 * reaches Core::serve, which either unpacks an asset or checks a call and hands it to the invoke
 * handler. GTK and WebKit objects belong to the main thread, so replies, scripts and exit requests
 * from other threads are queued to its loop. Queued work holds only weak references to the shared
 * Core and does nothing to a window that has gone.
 */
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "shell/bridge.h"
#include "shell/call_gate.h"

namespace kq::shell {

namespace {

constexpr std::size_t kMaxCallBody = 48u << 20;  // a call's envelope; the largest is seg_begin's list
constexpr char kScheme[] = "app";

// Queues `task` to the GTK main thread's loop. Always queued, never run in place: the convenience
// g_main_context_invoke would run it on the calling thread whenever that thread can acquire the
// default context, which a worker can between two iterations of the main loop.
void invoke_on_main(std::function<void()> task) {
  // The GLib callback receives a bare pointer, so the task lives on the heap; the destroy notifier
  // deletes it once the source is removed.
  auto* heap = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority; this raises the task to that of ordinary events, so it
  // does not wait for the loop to become idle.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  // The context took its own reference on attaching, so the creator's can go.
  g_source_unref(source);
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view u(uri);
  // The slash after the origin matters: without it, a longer host name that merely begins with the
  // same text would match too.
  return u.starts_with(std::string(kAppOrigin) + "/") || u == kAppOrigin;
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    std::string body) {
  // The stream can be read after this function has returned, so the body moves to the heap. GBytes
  // wraps it without a copy and deletes the string with its last reference.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", type.c_str());  // what fetch() shows
  // The response takes over the headers, which is why they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_message(WebKitURISchemeRequest* request, int status, std::string_view text) {
  finish_request(request, status, "text/plain; charset=utf-8", std::string(text));
}

void finish_reply(WebKitURISchemeRequest* request, Reply reply) {
  // The status and type chosen here are what the page script acts on: 400 rejects the promise with
  // the text, octet-stream yields an ArrayBuffer, and the JSON type is parsed.
  switch (reply.kind) {
    case Reply::Kind::json:
      finish_request(request, 200, "application/json", std::move(reply.body));
      break;
    case Reply::Kind::message:
      finish_request(request, 400, "text/plain; charset=utf-8", std::move(reply.body));
      break;
    case Reply::Kind::bytes:
      finish_request(request, 200, "application/octet-stream", std::move(reply.body));
      break;
  }
}

// Reads the whole request body, refusing more than `limit` bytes.
Result<std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body yields an empty string, which parse_envelope later refuses as a bad
  // call.
  if (!stream) return std::string();
  std::string body;
  char buffer[64 * 1024];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      g_error_free(error);
      g_object_unref(stream);
      return make_error(std::string(kBadCallMessage));
    }
    if (n == 0) break;
    // Tested before the append, so the string never exceeds the limit; a body of exactly limit
    // bytes is accepted. The size is counted from the bytes read, not taken from a header.
    if (body.size() + static_cast<std::size_t>(n) > limit) {
      g_object_unref(stream);
      return make_error(std::string(kCallTooLargeMessage));
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

}  // namespace

class GtkWindowHandle;

// The shell owns the Core; window handles, pending replies and the scheme callback keep weak
// pointers. They can therefore outlive the shell and find out by a failed lock that it has gone.
struct GtkShell::Core : std::enable_shared_from_this<GtkShell::Core> {
  GtkShellOptions options;
  Shell* owner = nullptr;
  InvokeHandler handler;
  SetupHook setup;
  WindowDestroyedListener destroyed;
  PageReloadListener reloaded;
  bool first_load_started = false;  // main-thread only
  std::string key;

  std::mutex mutex;  // guards window and loop_running across threads
  std::shared_ptr<GtkWindowHandle> window;
  bool loop_running = false;
  bool ran = false;  // one loop per shell
  // Atomic because run() reads it after releasing the mutex under which request_exit writes it.
  std::atomic<int> exit_status{0};

  // Main-thread only.
  WebKitWebContext* context = nullptr;
  GtkWidget* gtk_window = nullptr;
  WebKitWebView* view = nullptr;
  Status start_error;

  void create_window();
  void serve(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request, std::string_view path);
  void serve_call(WebKitURISchemeRequest* request);
  bool call_allowed(WebKitURISchemeRequest* request);
  void on_destroyed();
  void allow_automation();
};

// The handle that other threads may hold. It touches no GTK object itself: eval queues its work,
// and the atomic flag tells whether the window still exists.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(std::string label, std::weak_ptr<GtkShell::Core> core)
      : label_(std::move(label)), core_(std::move(core)) {}
  const std::string& label() const override { return label_; }
  Status eval(std::string script) override {
    // An early refusal only. The window can still go before the queued task runs, so the task
    // checks the view again on the main thread.
    if (!alive_) return make_error("窗口不存在");
    std::weak_ptr<GtkShell::Core> weak = core_;
    invoke_on_main([weak, script = std::move(script)] {
      auto core = weak.lock();
      if (!core || !core->view) return;
      webkit_web_view_evaluate_javascript(core->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
    // Success means that the script was queued; its result and any script error are not reported.
    return {};
  }
  void close() { alive_ = false; }
  bool alive() const { return alive_; }

 private:
  std::string label_;
  std::weak_ptr<GtkShell::Core> core_;
  std::atomic<bool> alive_{true};
};

void GtkShell::Core::serve(WebKitURISchemeRequest* request) {
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = path_c ? path_c : "/";
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  const std::string_view method = method_c ? method_c : "GET";
  // The call path accepts only POST and everything else only GET, so an asset stored under the
  // call path could not be reached.
  if (path == kIpcPath) {
    if (method != "POST") return finish_message(request, 405, kBadCallMessage);
    return serve_call(request);
  }
  if (method != "GET") return finish_message(request, 405, "不支持的请求方法");
  // The root path stands for the configured start page; other paths are used unchanged as asset
  // keys.
  serve_asset(request, path == "/" ? std::string_view(options.window.page) : path);
}

void GtkShell::Core::serve_asset(WebKitURISchemeRequest* request, std::string_view path) {
  const AssetEntry* entry = find_asset(options.assets, path);
  if (!entry) return finish_message(request, 404, "文件不存在");
  // Assets are decoded anew for each request, under the decoder's default limit of 64 MiB.
  auto content = brotli_decode(entry->data);
  if (!content) return finish_message(request, 500, content.message());
  finish_request(request, 200, entry->content_type, std::move(content.value()));
}

// Only our own page in the top frame of our own origin may call.
bool GtkShell::Core::call_allowed(WebKitURISchemeRequest* request) {
  // The view is null once the window has been destroyed, so calls arriving after that are refused
  // here.
  if (!view || webkit_uri_scheme_request_get_web_view(request) != view) return false;
  if (!is_app_uri(webkit_web_view_get_uri(view))) return false;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    // A request without an Origin header passes this step; one that names a different origin does
    // not.
    if (origin && std::string_view(origin) != kAppOrigin) return false;
  }
  return true;
}

void GtkShell::Core::serve_call(WebKitURISchemeRequest* request) {
  // The checks run from cheap to costly: the origin comes before a body of up to 48 MiB is read,
  // and the key is compared before the handler sees the command.
  if (!call_allowed(request)) return finish_message(request, 403, kRefusedOriginMessage);
  auto body = read_body(request, kMaxCallBody);
  if (!body) return finish_message(request, 400, body.message());
  auto envelope = detail::parse_envelope(*body);
  if (!envelope) return finish_message(request, 400, envelope.message());
  if (!detail::same_key(envelope->key, key)) return finish_message(request, 403, kBadKeyMessage);

  // The answer may come long after this function returns, so the request is kept alive by a
  // reference that the queued delivery task releases.
  g_object_ref(request);
  std::weak_ptr<Core> weak = weak_from_this();
  // May be called on whichever thread answers. It only queues, because the request has to be
  // finished on the main thread.
  auto deliver = [weak, request](Reply reply) {
    invoke_on_main([weak, request, reply = std::move(reply)]() mutable {
      auto core = weak.lock();
      // A late answer after the window is gone is dropped.
      if (core && core->view) finish_reply(request, std::move(reply));
      // Balances the reference taken in serve_call, whether the reply was sent or dropped.
      g_object_unref(request);
    });
  };
  detail::dispatch_call(handler, std::move(envelope->command), std::move(envelope->args),
                        std::move(deliver));
}

void GtkShell::Core::on_destroyed() {
  std::shared_ptr<GtkWindowHandle> handle;
  {
    std::lock_guard lock(mutex);
    // Taking the handle out under the lock makes find_window return null from here on. The lock
    // ends before the listener runs, so the listener may call find_window or request_exit without
    // a deadlock.
    handle = std::move(window);
  }
  if (handle) handle->close();
  // From here on, queued scripts and late replies see a null view and do nothing.
  view = nullptr;
  gtk_window = nullptr;
  if (destroyed && handle) destroyed(handle->label());
  if (gtk_main_level() > 0) gtk_main_quit();  // the only window is gone
}

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Requests for a new window are ignored, so the program keeps to its single view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    const bool blank = uri && (std::string_view(uri) == "about:blank" ||
                               std::string_view(uri) == "about:srcdoc");
    // Navigation may go only to the app's own addresses or to the two blank documents. TRUE tells
    // WebKit that the decision has been made; FALSE at the end leaves the others to its default
    // handling.
    if (!is_app_uri(uri) && !blank) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Every start of a load of the view's main frame after the first is a reload or a navigation.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // One load also reports later stages such as committed and finished; counting only the start
  // gives one notice per load.
  if (event != WEBKIT_LOAD_STARTED) return;
  auto* core = static_cast<GtkShell::Core*>(self);
  if (!core->first_load_started) {
    core->first_load_started = true;
    return;
  }
  if (core->reloaded) core->reloaded();
}

void set_icon(GtkWindow* window, std::span<const AssetEntry> assets, std::string_view key) {
  const AssetEntry* entry = find_asset(assets, key);
  // The icon is optional: a missing asset or undecodable data leaves the window without one and is
  // not an error.
  if (!entry) return;
  auto png = brotli_decode(entry->data);
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    // The pixbuf belongs to the loader. The window takes its own reference, so the loader can be
    // released afterwards.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

}  // namespace

// A WebDriver session gets the one window the program already shows instead of a new one.
void GtkShell::Core::allow_automation() {
  // Needs both the context and the view, so create_window calls this only after making them.
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer core) -> WebKitWebView* {
                           return static_cast<Core*>(core)->view;
                         }),
                         self);
      }),
      this);
  // The session's end closes the view: the window goes as if the user had closed it.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* core = static_cast<Core*>(self);
                     // Destroying the widget leads to on_destroyed, which notifies the listener
                     // and ends the loop.
                     if (core->gtk_window) gtk_widget_destroy(core->gtk_window);
                   }),
                   this);
}

// Runs on the main thread inside the loop. The order counts: the scheme and the bridge script must
// be in place before the page starts to load, and the handle is published last.
void GtkShell::Core::create_window() {
  const WindowSpec& wanted = options.window;
  context = webkit_web_context_new();
  // The context may outlive this shell while the web process still asks for files.
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        // The context owns this heap-allocated weak pointer and deletes it through the notifier
        // below. If the Core has gone, the request is answered with 410 rather than left open.
        if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) {
          core->serve(request);
        } else {
          finish_message(request, 410, "窗口不存在");
        }
      },
      new std::weak_ptr<Core>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gchar* allow[] = {"app://localhost/*", nullptr};
  const std::string script_text = detail::bridge_script(key);
  // Injected at document start, so the bridge exists before the page's own scripts run, and only
  // in the top frame of addresses on the allow list.
  WebKitUserScript* script = webkit_user_script_new(
      script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The context and the automation flag can be set only during construction, hence g_object_new
  // with properties.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "is-controlled-by-automation",
                                      options.automation ? TRUE : FALSE, nullptr));
  if (options.automation) allow_automation();
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Playlists, keys and files on CDNs that send no CORS headers must load as in other players: the
  // app's own page may read any web address (the bridge itself stays limited to the app's origin).
  static const gchar* const kWebAddresses[] = {"http://*/*", "https://*/*", nullptr};
  webkit_web_view_set_cors_allowlist(view, kWebAddresses);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

  gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(gtk_window);
  gtk_window_set_title(win, wanted.title.c_str());
  gtk_window_set_default_size(win, wanted.width, wanted.height);
  // The minimum size is set on the view; the window cannot shrink below what its child requests.
  gtk_widget_set_size_request(GTK_WIDGET(view), wanted.min_width, wanted.min_height);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  set_icon(win, options.assets, wanted.icon);
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));
  g_signal_connect(gtk_window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Core*>(self)->on_destroyed(); }),
                   this);

  // Joined without a separator, so the page must begin with a slash, like the asset keys:
  // "/index.html".
  const std::string start = std::string(kAppOrigin) + wanted.page;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(gtk_window);
  {
    std::lock_guard lock(mutex);
    // Published only now, so another thread that finds the window gets one whose view exists and
    // is already loading.
    window = std::make_shared<GtkWindowHandle>(wanted.label, weak_from_this());
  }
}

GtkShell::GtkShell(GtkShellOptions options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  core_->owner = this;
}

GtkShell::~GtkShell() {
  // After a close by the user, on_destroyed has already cleared this pointer, and nothing is
  // destroyed twice.
  if (core_->gtk_window) {
    // Ended by request_exit: the window goes without being reported as closed.
    g_signal_handlers_disconnect_by_data(core_->gtk_window, core_.get());
    gtk_widget_destroy(core_->gtk_window);
  }
  // Drops only the shell's own reference; the scheme callback copes with a context that lives on.
  if (core_->context) g_object_unref(core_->context);
}

// The setters store without taking the mutex, so call them before run().
void GtkShell::set_invoke_handler(InvokeHandler handler) { core_->handler = std::move(handler); }
void GtkShell::set_setup_hook(SetupHook hook) { core_->setup = std::move(hook); }
void GtkShell::set_window_destroyed_listener(WindowDestroyedListener listener) {
  core_->destroyed = std::move(listener);
}
void GtkShell::set_page_reload_listener(PageReloadListener listener) { core_->reloaded = std::move(listener); }

Result<int> GtkShell::run() {
  // A failure here or in making the key returns before ran is set, so run() can be tried again.
  if (!gtk_init_check(nullptr, nullptr)) return make_error("无法打开显示，窗口不能创建");
  auto key = detail::make_invoke_key();
  if (!key) return key.error();
  core_->key = std::move(*key);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->ran) return make_error("事件循环已运行过");
    core_->ran = true;
    // Set before gtk_main is entered, so an exit requested in between is queued for the loop
    // instead of ending the process at once.
    core_->loop_running = true;
  }
  // The window is made once the loop runs, then the setup hook.
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->core_->create_window();
        // The hook runs after create_window, so find_window already returns the window to it.
        if (shell->core_->setup) shell->core_->setup(*shell);
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  {
    // Once this is false, request_exit no longer queues a quit that no loop would handle; it ends
    // the process directly.
    std::lock_guard lock(core_->mutex);
    core_->loop_running = false;
  }
  // Remains 0 when the user closed the window; request_exit stores another value.
  return core_->exit_status.load();
}

std::shared_ptr<Window> GtkShell::find_window(std::string_view label) {
  std::lock_guard lock(core_->mutex);
  if (core_->window && core_->window->label() == label && core_->window->alive()) {
    // The caller shares the handle and may keep it after the window has gone; eval then returns an
    // error.
    return core_->window;
  }
  return nullptr;
}

void GtkShell::request_exit(int status) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->loop_running) {
      core_->exit_status = status;
      // Queued because gtk_main_quit has to act on the main thread's loop. The window is still
      // there when the loop ends, and the destructor removes it.
      invoke_on_main([] { gtk_main_quit(); });
      return;
    }
  }
  // Reached only when no loop is running, and after the lock has been released.
  exit_process(status);
}

}  // namespace kq::shell
