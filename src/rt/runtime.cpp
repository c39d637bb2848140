#include "rt/runtime.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "rt/blocking.h"

namespace kq::rt {
namespace {

std::size_t default_threads() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(2, std::min<std::size_t>(8, cores));
}

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  BlockingPool pool{default_threads()};
  std::vector<std::thread> workers;

  Runtime() {
    const std::size_t n = default_threads();
    workers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
  }
};

std::mutex g_mutex;
Runtime* g_runtime = nullptr;
// Stopped run times are kept, never destroyed: objects that outlive them (channels, task handles,
// parked coroutines) may still post to their strands or drop handlers bound to them, which is only
// safe while the io_context and its services exist. No static destructor ever touches them.
std::vector<Runtime*>* g_retired = new std::vector<Runtime*>();
std::atomic<bool> g_stopping{false};

Runtime& runtime() {
  std::lock_guard lock(g_mutex);
  if (!g_runtime) g_runtime = new Runtime();
  return *g_runtime;
}

}  // namespace

asio::io_context& io() { return runtime().io; }

Executor new_strand() { return asio::make_strand(io()); }

std::size_t worker_count() { return runtime().workers.size(); }

BlockingPool& blocking_pool() { return runtime().pool; }

bool shutting_down() { return g_stopping.load(); }

void shutdown() {
  Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_mutex);
    rt = std::exchange(g_runtime, nullptr);
  }
  if (!rt) return;
  g_stopping = true;
  // Queued blocking jobs report to their waiters (posts that are never run now).
  rt->pool.stop();
  rt->guard.reset();
  rt->io.stop();
  for (auto& t : rt->workers) t.join();
  {
    std::lock_guard lock(g_mutex);
    g_retired->push_back(rt);
  }
  g_stopping = false;
}

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(threads), pool_(std::make_unique<asio::thread_pool>(threads)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard lock(mutex_);
    pool = std::move(pool_);
  }
  if (!pool) return;
  pool->stop();
  pool->join();
  pool.reset();  // destroys the jobs that never ran; each reports kNotCompleted
}

}  // namespace kq::rt
