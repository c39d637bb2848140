#pragma once
// A single-value change channel. The sender holds the current value; every send, also of an
// unchanged value, bumps the version and wakes every waiting receiver. Each receiver remembers the
// version it has seen. When the sender is dropped (or closes) the channel is closed; receivers then
// see closed once they have seen the last version.
//
//   auto [tx, rx] = rt::make_watch<std::size_t>(0);
//   tx.send(5);
//   for (;;) {
//     const bool alive = co_await rx.changed();   // g++ 12 mis-builds co_await inside a condition:
//     if (!alive) break;                          // keep it a statement of its own
//     use(rx.borrow_and_mark());
//   }
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "rt/detail/wait_queue.h"
#include "rt/runtime.h"

namespace kq::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  WaitQueue queue;
  T value;                    // under queue.mutex()
  std::uint64_t version = 0;  // under queue.mutex()
  bool closed = false;        // under queue.mutex()
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(st_->queue.mutex());
    return st_->value;
  }
  // A copy of the current value, marking its version seen.
  T borrow_and_mark() {
    std::lock_guard lock(st_->queue.mutex());
    seen_ = st_->version;
    return st_->value;
  }
  void mark_seen() {
    std::lock_guard lock(st_->queue.mutex());
    seen_ = st_->version;
  }
  // A send happened since the version this receiver has seen; never waits.
  bool has_changed() const {
    std::lock_guard lock(st_->queue.mutex());
    return st_->version != seen_;
  }
  bool closed() const {
    std::lock_guard lock(st_->queue.mutex());
    return st_->closed;
  }

  // Waits until there is an unseen send or the channel is closed; marks nothing seen.
  Async<void> until_changed() const {
    auto unseen = detail::sources(source());
    co_await detail::park(std::move(unseen), asio::use_awaitable);
  }
  // Waits for an unseen send and marks it seen: true. False when closed with nothing unseen.
  Async<bool> changed() {
    co_await until_changed();
    std::lock_guard lock(st_->queue.mutex());
    if (st_->version != seen_) {
      seen_ = st_->version;
      co_return true;
    }
    co_return false;
  }

  // For first_ready: ready when there is an unseen send or the channel is closed.
  detail::WaitSource source() const {
    auto* st = st_.get();
    auto seen = seen_;
    return detail::WaitSource{&st->queue, [st, seen] { return st->closed || st->version != seen; }};
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores `v`, bumps the version and wakes every waiting receiver. Ignored after close().
  void send(T v) {
    if (!st_) return;
    {
      std::lock_guard lock(st_->queue.mutex());
      if (st_->closed) return;
      st_->value = std::move(v);
      ++st_->version;
    }
    st_->queue.wake_all();
  }
  T borrow() const {
    std::lock_guard lock(st_->queue.mutex());
    return st_->value;
  }
  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(st_->queue.mutex());
    return WatchReceiver<T>(st_, st_->version);
  }
  void close() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->queue.mutex());
      if (st_->closed) return;
      st_->closed = true;
    }
    st_->queue.wake_all();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace kq::rt
