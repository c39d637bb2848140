#pragma once
// Route selection: which clients to try, in order, for one request address. Callers send the request
// with each route's client in turn until one answers usably, then report that route with
// remember_route.
#include <string_view>
#include <vector>

#include "net/clients.h"

namespace kq::net {

struct Route {
  ClientHandle client;     // DIRECT_CLIENT or the proxy client; keeps it alive while held
  bool via_proxy = false;  // true for the proxy client
};

// One of [direct], [proxy, direct] or [direct, proxy]; never empty. Never fails and never waits on the
// network: at most five settings reads (one when the proxy is off), the two locks briefly.
// Loopback hosts, bypassed hosts, a proxy that is off or refused by the HTTP client: [direct]. A host
// remembered as direct: [direct, proxy]. Otherwise [proxy, direct].
std::vector<Route> select_routes(std::string_view address);

// Records that `via_proxy` answered for the host of `address` (ROUTE_MEMORY). Never fails.
void remember_route(std::string_view address, bool via_proxy);

}  // namespace kq::net
