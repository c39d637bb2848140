#pragma once
// A counting semaphore shared by handle. Permits are RAII: dropping one gives it back.
//
//   rt::Semaphore hedge(1);
//   if (auto permit = hedge.try_acquire()) { ... }     // never waits
//   rt::Permit p = co_await hedge.acquire();           // waits; an abort ends the wait
#include <cstddef>
#include <memory>
#include <optional>

#include "rt/detail/wait_queue.h"
#include "rt/runtime.h"

namespace kq::rt {

namespace detail {
struct SemaphoreState {
  WaitQueue queue;
  std::size_t available = 0;  // under queue.mutex()
};
}  // namespace detail

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : st_(std::move(other.st_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  bool held() const { return st_ != nullptr; }
  // Gives the permit back early; idempotent.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> st_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // A permit when one is free at this moment, else nothing. Never waits.
  std::optional<Permit> try_acquire();
  // Waits until a permit is free. Waiters are not served in any guaranteed order.
  Async<Permit> acquire();
  std::size_t available() const;

 private:
  static std::optional<Permit> try_take(const std::shared_ptr<detail::SemaphoreState>& st);
  static Async<Permit> acquire_from(std::shared_ptr<detail::SemaphoreState> st);
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace kq::rt
