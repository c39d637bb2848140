/*
 * Runs calls through a queue of closures: callers on other threads push tasks, and run() pops them
 * one at a time and executes them with the mutex released. A submitted call passes through the
 * queue twice, first to reach the invoke handler and then to carry its reply to the answer sink,
 * and counts as outstanding until that second pass ends. Queued closures hold the shared state
 * weakly, so the queue does not keep its own owner alive and an answer arriving after the shell is
 * destroyed does nothing.
 */
#include "shell/headless_shell.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/call_gate.h"

namespace kq::shell {

namespace {
class HeadlessWindow;
}

// The callbacks are used without the mutex, so they must be in place before run(); the fields
// declared after the mutex are accessed under it.
struct HeadlessShell::Core {
  Shell* owner = nullptr;
  AnswerSink on_answer;
  ScriptSink on_script;
  InvokeHandler handler;
  SetupHook setup;
  WindowDestroyedListener destroyed;
  PageReloadListener reloaded;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t outstanding = 0;  // calls submitted and not yet answered
  bool running = false;
  bool finished = false;
  bool input_ended = false;
  std::optional<int> exit_status;
  std::shared_ptr<Window> window;

  // Queues work for the loop thread; false once the loop has finished.
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      if (finished) return false;
      tasks.push_back(std::move(task));
    }
    wake.notify_one();
    return true;
  }
};

namespace {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, std::weak_ptr<HeadlessShell::Core> core)
      : label_(std::move(label)), core_(std::move(core)) {}
  const std::string& label() const override { return label_; }
  Status eval(std::string script) override {
    auto core = core_.lock();
    if (!alive_ || !core) return make_error("窗口不存在");
    std::weak_ptr<HeadlessShell::Core> weak = core;
    const bool queued = core->post([weak, script = std::move(script)] {
      if (auto c = weak.lock(); c && c->on_script) c->on_script(script);
    });
    if (!queued) return make_error("窗口不存在");
    return {};
  }
  void close() { alive_ = false; }
  bool alive() const { return alive_; }

 private:
  std::string label_;
  std::weak_ptr<HeadlessShell::Core> core_;
  // Atomic because the loop thread clears it while eval() may be reading it on another thread.
  std::atomic<bool> alive_{true};
};

}  // namespace

HeadlessShell::HeadlessShell(AnswerSink on_answer, ScriptSink on_script)
    : core_(std::make_shared<Core>()) {
  core_->owner = this;
  core_->on_answer = std::move(on_answer);
  core_->on_script = std::move(on_script);
}

HeadlessShell::~HeadlessShell() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->finished = true;
    dropped.swap(core_->tasks);
  }
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) { core_->handler = std::move(handler); }
void HeadlessShell::set_setup_hook(SetupHook hook) { core_->setup = std::move(hook); }
void HeadlessShell::set_window_destroyed_listener(WindowDestroyedListener listener) {
  core_->destroyed = std::move(listener);
}

void HeadlessShell::set_page_reload_listener(PageReloadListener listener) {
  core_->reloaded = std::move(listener);
}

void HeadlessShell::reload_page() {
  std::weak_ptr<Core> weak = core_;
  core_->post([weak] {
    if (auto c = weak.lock(); c && c->reloaded) c->reloaded();
  });
}

void HeadlessShell::submit(std::uint64_t id, std::string command, std::string args_json) {
  std::weak_ptr<Core> weak = core_;
  // Runs on whichever thread answers and only queues the reply; once the loop has finished, post()
  // refuses it and the reply is discarded.
  auto deliver = [weak, id](Reply reply) {
    auto core = weak.lock();
    if (!core) return;
    core->post([weak, id, reply = std::move(reply)] {
      auto c = weak.lock();
      if (!c) return;
      if (c->on_answer) c->on_answer(id, reply);
      // Lowered only after the sink has returned, so the loop cannot end before the last answer is
      // delivered. No wake-up is needed: this runs on the loop thread, which checks its condition
      // again next.
      std::lock_guard lock(c->mutex);
      --c->outstanding;
    });
  };
  {
    std::lock_guard lock(core_->mutex);
    if (core_->input_ended || core_->finished) return;
    // Counted under the same lock that queues the call, so the loop never sees ended input with a
    // zero count while this call is pending.
    ++core_->outstanding;
    core_->tasks.push_back([weak, command = std::move(command), args = std::move(args_json),
                            deliver = std::move(deliver)]() mutable {
      if (auto c = weak.lock()) {
        detail::dispatch_call(c->handler, std::move(command), std::move(args), std::move(deliver));
      }
    });
  }
  core_->wake.notify_one();
}

void HeadlessShell::end_input() {
  {
    std::lock_guard lock(core_->mutex);
    core_->input_ended = true;
  }
  core_->wake.notify_one();
}

Result<int> HeadlessShell::run() {
  auto window = std::make_shared<HeadlessWindow>(std::string(kMainWindow), core_);
  {
    std::lock_guard lock(core_->mutex);
    // running is never reset, so a second run() fails even after the first has returned.
    if (core_->running || core_->finished) return make_error("事件循环已运行过");
    core_->running = true;
    core_->window = window;
  }
  if (core_->setup) core_->setup(*this);

  std::unique_lock lock(core_->mutex);
  for (;;) {
    core_->wake.wait(lock, [&] {
      return core_->exit_status || !core_->tasks.empty() ||
             (core_->input_ended && core_->outstanding == 0 && window->alive());
    });
    // An exit request goes ahead of queued tasks, which are then discarded unexecuted.
    if (core_->exit_status) break;
    if (!core_->tasks.empty()) {
      auto task = std::move(core_->tasks.front());
      core_->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state dies outside the lock
      lock.lock();
      continue;
    }
    // End of input with every call answered: the window closes and the loop ends.
    window->close();
    core_->window.reset();
    lock.unlock();
    // Called without the mutex, so the listener may use find_window(), which already returns null,
    // or request_exit(), whose status is still picked up below.
    if (core_->destroyed) core_->destroyed(window->label());
    lock.lock();
    break;
  }
  core_->finished = true;
  window->close();
  core_->window.reset();
  std::deque<std::function<void()>> dropped;
  // Swapped out here and destroyed after the unlock, so captured state is not torn down under the
  // mutex.
  dropped.swap(core_->tasks);
  const int status = core_->exit_status.value_or(0);
  lock.unlock();
  return status;
}

std::shared_ptr<Window> HeadlessShell::find_window(std::string_view label) {
  std::lock_guard lock(core_->mutex);
  if (core_->window && core_->window->label() == label) return core_->window;
  return nullptr;
}

void HeadlessShell::request_exit(int status) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->running && !core_->finished) {
      // The first request wins: request_exit(2) followed by request_exit(5) makes run() return 2.
      if (!core_->exit_status) core_->exit_status = status;
      core_->wake.notify_one();
      return;
    }
  }
  exit_process(status);
}

}  // namespace kq::shell
