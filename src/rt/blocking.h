#pragma once
// The blocking pool: threads for file work and other calls that block, awaited from tasks without
// blocking a worker of the io_context.
//
//   kq::Result<std::size_t> n = co_await rt::run_blocking([&] { return write_file(...); });
//
// The awaited result is the job's return value, or the error kNotCompleted when the job did not run to
// its end: it was still queued when the awaiting task was aborted (it then never runs), the pool
// stopped before it ran, or it threw. A job that has started always runs to its end; if the awaiting
// task is aborted meanwhile, its result is discarded.
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/result.h"
#include "rt/detail/wait_queue.h"
#include "rt/runtime.h"

namespace kq::rt {

inline constexpr const char* kNotCompleted = "blocking job did not complete";

// A fixed set of threads for blocking jobs. The shared one is blocking_pool(); tests may make their own.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // stop()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size() const { return threads_; }
  // Waits for running jobs to end; queued jobs never run and report kNotCompleted. Idempotent.
  void stop();

  // Queues `job` (move-only callables accepted). Dropped unrun after stop().
  template <class Job>
  void submit(Job job) {
    std::lock_guard lock(mutex_);
    if (pool_) asio::post(*pool_, std::move(job));
  }

 private:
  std::size_t threads_;
  std::mutex mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
};

// The shared blocking pool (max(2, min(8, cores)) threads), created with the shared run time.
BlockingPool& blocking_pool();

namespace detail {

template <class R>
struct BlockingJobState {
  enum Phase { kQueued, kRunning, kSkipped };
  std::atomic<int> phase{kQueued};
  WaitQueue queue;
  bool finished = false;      // under queue.mutex()
  std::optional<R> value;     // under queue.mutex(); empty when the job did not complete

  void finish(std::optional<R> v) {
    {
      std::lock_guard lock(queue.mutex());
      value = std::move(v);
      finished = true;
    }
    queue.wake_all();
  }
};

// The queued form of a job: runs it once unless skipped; reports kNotCompleted when destroyed unrun.
template <class R, class F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<BlockingJobState<R>> st, F f) : st_(std::move(st)), f_(std::move(f)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (st_) st_->finish(std::nullopt);
  }

  void operator()() {
    auto st = std::move(st_);
    int expected = BlockingJobState<R>::kQueued;
    if (!st->phase.compare_exchange_strong(expected, BlockingJobState<R>::kRunning)) {
      st->finish(std::nullopt);
      return;
    }
    std::optional<R> out;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f_();
        out.emplace();
      } else {
        out.emplace(f_());
      }
    } catch (...) {
      out.reset();
    }
    st->finish(std::move(out));
  }

 private:
  std::shared_ptr<BlockingJobState<R>> st_;
  F f_;
};

struct Unit {};

}  // namespace detail

// Runs `f` on `pool` and waits for it; see the top of this header for the result.
template <class F>
auto run_blocking(BlockingPool& pool, F f) -> Async<Result<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, detail::Unit, R>;
  auto st = std::make_shared<detail::BlockingJobState<Stored>>();
  pool.submit(detail::BlockingJob<Stored, F>(st, std::move(f)));
  auto finished = detail::sources(detail::WaitSource{&st->queue, [p = st.get()] { return p->finished; }});
  auto [ec] = co_await detail::park(std::move(finished), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Aborted while waiting: a job still queued is skipped; a running one finishes unobserved.
    int expected = detail::BlockingJobState<Stored>::kQueued;
    st->phase.compare_exchange_strong(expected, detail::BlockingJobState<Stored>::kSkipped);
    co_return make_error(kNotCompleted);
  }
  std::lock_guard lock(st->queue.mutex());
  if (!st->value) co_return make_error(kNotCompleted);
  if constexpr (std::is_void_v<R>) {
    co_return Result<void>();
  } else {
    co_return Result<R>(std::move(*st->value));
  }
}

// Runs `f` on the shared blocking pool.
template <class F>
auto run_blocking(F f) -> Async<Result<std::invoke_result_t<F&>>> {
  return run_blocking(blocking_pool(), std::move(f));
}

}  // namespace kq::rt
