#pragma once
// The shared run time: one io_context driven by a few worker threads, plus the blocking pool
// (see "rt/blocking.h"). Both are created on first use and live until shutdown().
//
// Every task runs on a strand of its own (see "rt/task.h"), so a task's code never runs on two threads
// at once even though the io_context has several workers.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace kq::rt {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// The coroutine type of the run time: every asynchronous function returns Async<T>.
template <class T>
using Async = asio::awaitable<T>;

// The shared io_context; started (with max(2, min(8, cores)) workers) on first use.
asio::io_context& io();

// A new strand on the shared io_context: the executor a new task runs on.
Executor new_strand();

// Number of worker threads of the shared io_context.
std::size_t worker_count();

// Stops the blocking pool (queued jobs report "did not complete"), then the io_context, and joins
// every thread. Call it at exit or at the end of a test program, from a thread that is not a worker.
// Tasks still parked or queued never resume; the stopped io_context is kept (never destroyed), so
// channels, handles and parked tasks that outlive it stay safe to touch and to drop. A later io()
// starts a fresh run time.
void shutdown();

// True while shutdown() runs: aborts are not posted then.
bool shutting_down();

}  // namespace kq::rt
