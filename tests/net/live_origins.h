#pragma once
// Loopback origins shared by the route and probe tests, started before the first test. Host names
// that must not count as loopback are pinned to 127.0.0.1: for the direct client through the resolve
// list of the client tuning, for the proxy through the proxy's own pins (see pin_names).
#include <cstdint>
#include <string>

#include "fakes/proxy.h"
#include "fakes/server.h"
#include "fakes/tls.h"

namespace kq::net::testing {

struct LiveOrigins {
  fakes::Server& http;        // plain origin; every name of http_names() reaches it
  fakes::Server& https;       // TLS origin for "tls*.test"
  std::uint16_t closed_port;  // nothing listens here; "dead.test" is pinned to it
};

// Started on first use; the client tuning is set then, so call it before any client is built.
LiveOrigins& live_origins();

// Pins every test name of the origins on the proxy, as the direct client has them pinned.
void pin_names(fakes::Proxy& proxy);

// "http://NAME:PORT" + target on the plain origin; NAME must be one of the pinned ones.
std::string origin_url(const std::string& name, const std::string& target);
std::string tls_url(const std::string& name, const std::string& target);
std::string dead_url(const std::string& target);

}  // namespace kq::net::testing
