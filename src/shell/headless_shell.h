#pragma once
// The shell without a window, for the command driver and tests: calls are fed in by the caller and
// answers come back through a callback on the loop thread. The end of input stands for closing the
// window: the loop waits for the outstanding answers, reports "main" destroyed and ends with status 0.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace kq::shell {

class HeadlessShell final : public Shell {
 public:
  // Both run on the loop thread. on_script receives what was evaluated in "main" (may be empty).
  using AnswerSink = std::function<void(std::uint64_t id, const Reply& reply)>;
  using ScriptSink = std::function<void(const std::string& script)>;

  explicit HeadlessShell(AnswerSink on_answer, ScriptSink on_script = {});
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Any thread: one call of the page; answered through on_answer with this id. Ignored after
  // end_input().
  void submit(std::uint64_t id, std::string command, std::string args_json);
  // Any thread: no more calls will come.
  void end_input();
  // Any thread: stands for a reload of the page of "main"; the reload listener runs on the loop thread.
  void reload_page();

  void set_invoke_handler(InvokeHandler handler) override;
  void set_setup_hook(SetupHook hook) override;
  void set_window_destroyed_listener(WindowDestroyedListener listener) override;
  void set_page_reload_listener(PageReloadListener listener) override;
  Result<int> run() override;
  std::shared_ptr<Window> find_window(std::string_view label) override;
  void request_exit(int status) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kq::shell
