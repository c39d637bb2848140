#include "net/route_memory.h"

namespace kq::net {

void RouteMemory::remember(std::string host, bool via_proxy) {
  std::lock_guard lock(mutex_);
  // No expiry of its own: the map is simply dropped whenever it has grown past its bound.
  if (hosts_.size() >= kMaxHosts) hosts_.clear();
  hosts_.insert_or_assign(std::move(host), static_cast<unsigned char>(via_proxy ? 1 : 0));
}

std::optional<bool> RouteMemory::lookup(std::string_view host) const {
  std::lock_guard lock(mutex_);
  auto it = hosts_.find(std::string(host));
  if (it == hosts_.end()) return std::nullopt;
  return it->second != 0;
}

std::size_t RouteMemory::size() const {
  std::lock_guard lock(mutex_);
  return hosts_.size();
}

RouteMemory& ROUTE_MEMORY() {
  static RouteMemory memory;
  return memory;
}

}  // namespace kq::net
