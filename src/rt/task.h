#pragma once
// Tasks: coroutines started on the run time, with a handle to abort them and to harvest their result.
//
//   rt::Task<int> t = rt::spawn(fetch_count());        // own strand on the shared run time; detached
//   t.abort();                                         // any thread, never blocks, takes no lock of yours
//   kq::Result<int> r = co_await t.join();             // the value, or kAborted / kTaskFailed
//
// Abort delivers a terminal cancellation on the task's own executor. The task's pending wait ends with
// operation_aborted and every later co_await in it throws operation_aborted, so it starts no new work;
// the exception unwinds the task and is recorded as kAborted. Code inside a task therefore must not
// swallow boost::system::system_error with operation_aborted (catch (...) and rethrow it).
//
// With g++ 12, keep every co_await a statement or initialiser of its own: inside a condition
// (if/while, && or ||, ?:) it was seen mis-built here (hangs, stray cancellations, UBSan traps).
//
// An Async<T> starts lazily, when awaited or spawned: whatever it takes by reference (and the
// captures of a lambda that made it) must outlive it. Pass owned values or shared state instead.
//
// spawn() tasks are detached: dropping the handle lets them run on. spawn_child() tasks run on the
// caller's strand (concurrently with it, never in parallel) and are aborted when their handle is
// dropped, so a task that is aborted or returns also abandons its children.
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/result.h"
#include "rt/detail/wait_queue.h"
#include "rt/runtime.h"

namespace kq::rt {

using kq::Result;

// Error texts of a task that did not produce its value.
inline constexpr const char* kAborted = "task aborted";
inline constexpr const char* kTaskFailed = "task failed";  // followed by ": " and the exception's text

namespace detail {

// Posts `fn` to `ex` unless the run time is going away.
template <class Fn>
void post_unless_stopping(const Executor& ex, Fn&& fn) {
  if (!shutting_down()) asio::post(ex, std::forward<Fn>(fn));
}

Error error_from_exception(std::exception_ptr e, bool abort_requested);

// Runs `work` and hands its value to `sink` as a Result; exceptions go to the spawn's handler.
template <class T, class Sink>
Async<void> deliver_to(Async<T> work, Sink sink) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    sink(Result<T>());
  } else {
    T value = co_await std::move(work);
    sink(Result<T>(std::move(value)));
  }
}

template <class T>
struct TaskState {
  explicit TaskState(Executor e) : ex(std::move(e)) {}

  Executor ex;
  asio::cancellation_signal signal;  // touched only on ex
  std::atomic<bool> abort_requested{false};
  WaitQueue done_queue;
  bool done = false;                  // under done_queue.mutex()
  std::optional<Result<T>> result;    // under done_queue.mutex()

  void finish(Result<T> r) {
    {
      std::lock_guard lock(done_queue.mutex());
      result.emplace(std::move(r));
      done = true;
    }
    done_queue.wake_all();
  }
  bool is_done() {
    std::lock_guard lock(done_queue.mutex());
    return done;
  }
  WaitSource source() {
    return WaitSource{&done_queue, [this] { return done; }};
  }
};

template <class T>
void abort_task(const std::shared_ptr<TaskState<T>>& st) {
  st->abort_requested = true;
  post_unless_stopping(st->ex, [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      owned_ = other.owned_;
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { drop(); }

  bool valid() const { return state_ != nullptr; }
  // True once the task has ended (value, failure or abort); never waits.
  bool ready() const { return state_ && state_->is_done(); }

  // Requests cancellation; returns at once. Safe from any thread, also after the task ended.
  void abort() const {
    if (state_) detail::abort_task(state_);
  }

  // Waits for the end and hands over the result (once; a second join reports
  // "task result already taken"). If the awaiting coroutine is itself aborted, it throws
  // operation_aborted and the task keeps its result for a later join.
  Async<Result<T>> join() {
    if (!state_) co_return make_error("task result already taken");
    auto st = state_;
    auto ended = detail::sources(st->source());
    co_await detail::park(std::move(ended), asio::use_awaitable);
    std::lock_guard lock(st->done_queue.mutex());
    if (!st->result) co_return make_error("task result already taken");
    Result<T> r = std::move(*st->result);
    st->result.reset();
    co_return r;
  }

  // For waiting on several things at once (see first_ready in this header).
  detail::WaitSource end_source() const { return state_->source(); }

  // The handle no longer aborts the task when dropped.
  void detach() { owned_ = false; }

 private:
  template <class U>
  friend Task<U> spawn_on(Executor ex, Async<U> work, bool owned);

  void drop() {
    if (state_ && owned_) detail::abort_task(state_);
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  bool owned_ = false;
};

// Starts `work` on `ex`. `owned` tasks are aborted when their handle is dropped.
template <class T>
Task<T> spawn_on(Executor ex, Async<T> work, bool owned) {
  Task<T> task;
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  task.state_ = st;
  task.owned_ = owned;
  auto sink = [st](Result<T> r) { st->finish(std::move(r)); };
  auto failed = [st](std::exception_ptr e) {
    if (e) st->finish(detail::error_from_exception(e, st->abort_requested.load()));
  };
  asio::co_spawn(ex, detail::deliver_to(std::move(work), std::move(sink)),
                 asio::bind_cancellation_slot(st->signal.slot(), std::move(failed)));
  return task;
}

// A detached task on a new strand of the shared run time.
template <class T>
Task<T> spawn(Async<T> work) {
  return spawn_on(new_strand(), std::move(work), false);
}

// A child task on the calling coroutine's strand, aborted when the handle is dropped.
template <class T>
Async<Task<T>> spawn_child(Async<T> work) {
  auto ex = co_await asio::this_coro::executor;
  co_return spawn_on(ex, std::move(work), true);
}

// Runs `work` as a task on the shared run time and blocks the calling (non-worker) thread until it
// ends. For the main thread and tests; put a deadline inside `work` (rt/time.h) where one is needed.
template <class T>
Result<T> block_on(Async<T> work) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  auto sink = [&promise](Result<T> r) { promise.set_value(std::move(r)); };
  asio::co_spawn(new_strand(), detail::deliver_to(std::move(work), std::move(sink)),
                 [&promise](std::exception_ptr e) {
                   if (e) promise.set_value(Result<T>(detail::error_from_exception(e, false)));
                 });
  return future.get();
}

// Waits until at least one of `sources` is ready. When several are ready by then, returns the
// lowest index among them, so callers get a fixed order of preference; an empty list answers 0 at
// once (its size: none of them). Sources come from
// Task::end_source() and WatchReceiver::source(); wrap any other wait (a timer, Interval::until_due)
// in spawn_child and use its end_source().
Async<std::size_t> first_ready(std::vector<detail::WaitSource> sources);

template <class... S>
Async<std::size_t> first_ready(detail::WaitSource first, S... more) {
  return first_ready(detail::sources(std::move(first), std::move(more)...));
}

// Waits for every task and returns their results in the order given.
template <class T>
Async<std::vector<Result<T>>> join_all(std::vector<Task<T>> tasks) {
  std::vector<Result<T>> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) {
    Result<T> r = co_await t.join();
    out.push_back(std::move(r));
  }
  co_return out;
}

// Runs every awaitable as a child task of the caller (concurrently) and returns the results in order.
template <class T>
Async<std::vector<Result<T>>> join_all(std::vector<Async<T>> works) {
  std::vector<Task<T>> tasks;
  tasks.reserve(works.size());
  for (auto& w : works) {
    Task<T> t = co_await spawn_child(std::move(w));
    tasks.push_back(std::move(t));
  }
  co_return co_await join_all(std::move(tasks));
}

}  // namespace kq::rt
