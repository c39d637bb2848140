#pragma once
// The two races of a fetch that may stall.
//
// Stall race: a running request against a stall watch. The request is only watched, never cancelled
// here, so when the watch wins it keeps running and can still be joined (harvested) later.
//
//   auto a = co_await rt::spawn_child(fetch(u));
//   const rt::StallRace race = co_await rt::race_stall_watch(a, watch_for_stall(i));
//   if (race == rt::StallRace::kStalled) {
//     auto h = co_await rt::spawn_child(fetch(u));
//     auto r = co_await rt::first_success(std::move(a), std::move(h));
//   }
//
// Hedge: the first success of two running requests; the other one is aborted. A failure waits for
// the other request, whose result then counts.
#include <type_traits>
#include <utility>

#include "platform/result.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace kq::rt {

enum class StallRace { kEnded, kStalled };

// kEnded when `request` has ended (also when both are ready at the same moment), kStalled when the
// watch completed first. The watch runs as a child task and is aborted when the request wins.
template <class T>
Async<StallRace> race_stall_watch(const Task<T>& request, Async<void> stall_watch) {
  if (request.ready()) co_return StallRace::kEnded;
  auto watch = co_await spawn_child(std::move(stall_watch));
  std::size_t first = co_await first_ready(request.end_source(), watch.end_source());
  co_return first == 0 ? StallRace::kEnded : StallRace::kStalled;
}

namespace detail {
// A task's result is a success when it produced a value and, for values that say ok() themselves
// (such as kq::Result), when that value is ok.
template <class T>
bool succeeded(const Result<T>& r) {
  if (!r.ok()) return false;
  if constexpr (requires(const T& v) { static_cast<bool>(v.ok()); }) {
    return r.value().ok();
  } else {
    return true;
  }
}
}  // namespace detail

// The first success of `a` and `b`; the other task is aborted. When the first to end failed, the
// other's result is returned, whatever it is. When both end at once, either may be taken.
template <class T>
Async<Result<T>> first_success(Task<T> a, Task<T> b) {
  std::size_t first = co_await first_ready(a.end_source(), b.end_source());
  Task<T>& winner = first == 0 ? a : b;
  Task<T>& other = first == 0 ? b : a;
  Result<T> r = co_await winner.join();
  if (detail::succeeded(r)) {
    other.abort();
    co_return r;
  }
  co_return co_await other.join();
}

}  // namespace kq::rt
