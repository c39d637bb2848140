#pragma once
// Per-host memory of the route that last gave a usable answer. Never saved; at most 257 hosts: a
// remember() that finds more than 256 hosts empties the map before its insert.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kq::net {

class RouteMemory {
 public:
  static constexpr std::size_t kMaxHosts = 257;

  void remember(std::string host, bool via_proxy);
  // The remembered route of the host: true proxy, false direct; none when not remembered.
  std::optional<bool> lookup(std::string_view host) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, unsigned char> hosts_;  // 1 proxy, 0 direct
};

// The process-wide memory used by select_routes and remember_route.
RouteMemory& ROUTE_MEMORY();

}  // namespace kq::net
