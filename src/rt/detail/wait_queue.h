#pragma once
// Parking of coroutines on shared state that other threads change. Used by every waiting primitive of
// the run time; not meant for callers outside it.
//
// A waiter checks a condition under the queue's mutex and, when it does not hold, parks in the same
// locked step, so a wake between the check and the park cannot be lost. One waiter may park on several
// queues at once; the first wake (or its cancellation) completes it and later wakes are ignored.
// Completion always runs on the waiter's own executor (its strand), posted, never inline.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace kq::rt::detail {

class WaitNode {
 public:
  virtual ~WaitNode() = default;
  // Completes the waiter with `ec` unless it was completed before.
  void complete(boost::system::error_code ec) {
    if (!fired_.exchange(true)) deliver(ec);
  }
  bool fired() const { return fired_.load(); }

 private:
  virtual void deliver(boost::system::error_code ec) = 0;
  std::atomic<bool> fired_{false};
};

class WaitQueue {
 public:
  std::mutex& mutex() { return mutex_; }
  // Caller holds mutex().
  void add_locked(std::shared_ptr<WaitNode> node);
  // Wakes every parked waiter. Caller must NOT hold mutex().
  void wake_all();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<WaitNode>> nodes_;
};

// One condition to wait for: `ready` is evaluated with queue->mutex() held.
struct WaitSource {
  WaitQueue* queue;
  std::function<bool()> ready;
};

template <class Handler>
class HandlerNode final : public WaitNode, public std::enable_shared_from_this<HandlerNode<Handler>> {
 public:
  explicit HandlerNode(Handler h) : handler_(std::move(h)) {}

  // Lets a cancellation of the waiter's task complete it with operation_aborted.
  void arm_cancellation() {
    slot_ = boost::asio::get_associated_cancellation_slot(*handler_);
    if (!slot_.is_connected()) return;
    std::weak_ptr<HandlerNode> weak = this->shared_from_this();
    slot_.template emplace<Canceller>(Canceller{weak});
  }

 private:
  struct Canceller {
    std::weak_ptr<HandlerNode> node;
    void operator()(boost::asio::cancellation_type) const {
      if (auto n = node.lock()) n->complete(boost::asio::error::operation_aborted);
    }
  };

  void deliver(boost::system::error_code ec) override {
    auto ex = boost::asio::get_associated_executor(*handler_);
    boost::asio::post(ex, [self = this->shared_from_this(), ec]() mutable {
      // Runs on the waiter's executor, where cancellation is also emitted, so the slot is ours to clear.
      if (self->slot_.is_connected()) self->slot_.clear();
      Handler h = std::move(*self->handler_);
      self->handler_.reset();
      std::move(h)(ec);
    });
  }

  std::optional<Handler> handler_;
  boost::asio::cancellation_slot slot_;
};

// Completes with no error once any source is ready, or with operation_aborted when cancelled.
// Collects wait sources outside a coroutine body (g++ 12 miscompiles braced lists of them inside one).
template <class... S>
std::vector<WaitSource> sources(S... s) {
  std::vector<WaitSource> v;
  v.reserve(sizeof...(S));
  (v.push_back(std::move(s)), ...);
  return v;
}

template <class Token>
auto park(std::vector<WaitSource> sources, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::vector<WaitSource> srcs) {
        using H = decltype(handler);
        auto node = std::make_shared<HandlerNode<H>>(std::move(handler));
        node->arm_cancellation();
        for (auto& s : srcs) {
          std::unique_lock lock(s.queue->mutex());
          if (s.ready()) {
            lock.unlock();
            node->complete({});
            return;
          }
          s.queue->add_locked(node);
        }
      },
      token, std::move(sources));
}

}  // namespace kq::rt::detail
