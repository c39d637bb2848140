#pragma once
// The application shell: the event loop on the main thread, the window "main", the page's invoke bridge
// and the three kinds of answer. Two implementations: GtkShell (a real window, "shell/gtk_shell.h") and
// HeadlessShell (no window, "shell/headless_shell.h").
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace kq::shell {

// Names the page-side bridge defines: window.__KQ_INTERNALS__.invoke(cmd, args) → Promise.
inline constexpr std::string_view kBridgeObject = "__KQ_INTERNALS__";
inline constexpr std::string_view kBridgeInvoke = "invoke";

// The label of the one window.
inline constexpr std::string_view kMainWindow = "main";

// The shell's own refusal texts.
std::string not_found_message(std::string_view command);           // name not handled
std::string dropped_message(std::string_view command);             // responder dropped unanswered
std::string invalid_args_message(std::string_view command, std::string_view key);
inline constexpr std::string_view kBadKeyMessage = "调用密钥无效";
inline constexpr std::string_view kRefusedOriginMessage = "调用来源不被允许";
inline constexpr std::string_view kBadCallMessage = "调用格式无效";
inline constexpr std::string_view kCallTooLargeMessage = "调用数据过大";

// One answer of a call.
struct Reply {
  enum class Kind { json, message, bytes };
  Kind kind = Kind::json;
  std::string body;         // JSON text, message text (the promise rejects with it) or raw bytes
  bool from_shell = false;  // made by the shell itself (not found, dropped, refused)

  static Reply json(std::string json_text) { return {Kind::json, std::move(json_text), false}; }
  static Reply message(std::string text) { return {Kind::message, std::move(text), false}; }
  static Reply bytes(std::string data) { return {Kind::bytes, std::move(data), false}; }
};

// Answers one call exactly once, from any thread. The first answer counts; later ones are ignored.
// Dropped (destroyed or moved-over) without an answer, it rejects the call with dropped_message.
// The sink runs on the answering thread; each shell hands the answer on to its own loop thread, and
// drops it safely when the window is already gone.
class Responder {
 public:
  using Sink = std::function<void(Reply)>;

  Responder() = default;  // answers go nowhere
  Responder(std::string command, Sink sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void json(std::string json_text) { answer(Reply::json(std::move(json_text))); }
  void message(std::string text) { answer(Reply::message(std::move(text))); }
  void bytes(std::string data) { answer(Reply::bytes(std::move(data))); }
  void bytes(std::span<const std::uint8_t> data);
  void answer(Reply reply);

  // True once an answer was given (or the responder is empty).
  bool answered() const { return !sink_; }

 private:
  void drop();
  std::string command_;
  Sink sink_;
};

// One call of the page: the command name, its arguments as JSON text, and the responder.
struct CommandRequest {
  std::string command;
  std::string args;  // JSON text as the page sent it ("{}" when the page gave none)
  Responder responder;
};

// The invoke handler runs on the loop thread. It returns false when it does not know the command; the
// request has then been dropped unanswered and the shell rejects the call with not_found_message.
using InvokeHandler = std::function<bool(CommandRequest)>;

class Shell;
using SetupHook = std::function<void(Shell&)>;                          // once, after "main" exists
using WindowDestroyedListener = std::function<void(const std::string& label)>;  // loop thread
// Loop thread: the page of "main" starts loading again (a reload or a navigation); not the first load.
using PageReloadListener = std::function<void()>;

// A handle to a window; safe to keep and use from any thread after the window is gone.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Hands a script to the page for evaluation on the loop thread; does not wait and gives no result.
  // Fails only when the window no longer exists.
  virtual Status eval(std::string script) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Set before run().
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  virtual void set_window_destroyed_listener(WindowDestroyedListener listener) = 0;
  virtual void set_page_reload_listener(PageReloadListener listener) = 0;

  // Runs the event loop on the calling (main) thread: creates the window "main" when the loop is
  // ready, runs the setup hook, and returns the exit status when the loop ends (0 after the last
  // window is gone, or the status of request_exit). An error when the window cannot be created.
  // Afterwards leave with exit_process(status) so no static destructor runs under live workers.
  virtual Result<int> run() = 0;

  // Any thread. Null when no window has that label (or it is gone).
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;

  // Any thread: asks the loop to end with this status. When the loop is not running the request
  // cannot be delivered: the process exits at once with that status (exit_process).
  virtual void request_exit(int status) = 0;
};

// Flushes the standard streams and ends the process with this status without running static
// destructors or atexit handlers (worker threads may still be alive).
[[noreturn]] void exit_process(int status);

}  // namespace kq::shell
