#include "rt/semaphore.h"

#include <boost/asio/use_awaitable.hpp>

namespace kq::rt {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    st_ = std::move(other.st_);
  }
  return *this;
}

void Permit::release() {
  auto st = std::move(st_);
  if (!st) return;
  {
    std::lock_guard lock(st->queue.mutex());
    ++st->available;
  }
  st->queue.wake_all();
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>()) {
  st_->available = permits;
}

std::optional<Permit> Semaphore::try_take(const std::shared_ptr<detail::SemaphoreState>& st) {
  std::lock_guard lock(st->queue.mutex());
  if (st->available == 0) return std::nullopt;
  --st->available;
  return Permit(st);
}

std::optional<Permit> Semaphore::try_acquire() { return try_take(st_); }

// The coroutine holds its own reference to the state, never the handle: the handle may be gone before
// the coroutine starts or while it is parked.
Async<Permit> Semaphore::acquire() { return acquire_from(st_); }

Async<Permit> Semaphore::acquire_from(std::shared_ptr<detail::SemaphoreState> st) {
  for (;;) {
    if (auto p = try_take(st)) co_return std::move(*p);
    // Woken waiters race for the freed permit; the losers park again.
    auto free_permit = detail::sources(detail::WaitSource{&st->queue, [s = st.get()] { return s->available > 0; }});
    co_await detail::park(std::move(free_permit), asio::use_awaitable);
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->queue.mutex());
  return st_->available;
}

}  // namespace kq::rt
