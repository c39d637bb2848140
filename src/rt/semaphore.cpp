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

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(st_->queue.mutex());
  if (st_->available == 0) return std::nullopt;
  --st_->available;
  return Permit(st_);
}

Async<Permit> Semaphore::acquire() {
  auto st = st_;
  for (;;) {
    if (auto p = try_acquire()) co_return std::move(*p);
    // Woken waiters race for the freed permit; the losers park again.
    co_await detail::park(detail::sources(detail::WaitSource{&st->queue, [s = st.get()] { return s->available > 0; }}),
                          asio::use_awaitable);
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->queue.mutex());
  return st_->available;
}

}  // namespace kq::rt
