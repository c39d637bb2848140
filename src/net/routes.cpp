/*
 * Chooses the clients for a request by a chain of checks, each of which can settle for the direct
 * client alone. Only when all pass does the memory of earlier answers matter, and it changes the
 * order, not the set, so the second route remains as fallback.
 */
#include "net/routes.h"

#include "net/host.h"
#include "net/route_memory.h"
#include "net/system_proxy.h"

namespace kq::net {
namespace {

std::vector<Route> direct_only() { return {Route{DIRECT_CLIENT(), false}}; }

}  // namespace

std::vector<Route> select_routes(std::string_view address) {
  const auto settings = platform::internet_settings();
  // This first read only decides whether to look further; the address used is read again below.
  if (!read_system_proxy(*settings)) return direct_only();
  const std::string host = extract_host(address);
  const std::vector<std::string> bypass = read_proxy_bypass(*settings);
  // Checked before proxy_client_for, so an excluded host never causes a proxy client to be built.
  if (is_loopback_host(host) || bypass_matches(bypass, host)) return direct_only();
  const auto proxy_address = read_system_proxy(*settings);
  if (!proxy_address) return direct_only();
  ClientHandle proxy = proxy_client_for(*proxy_address);
  if (!proxy) return direct_only();
  Route via_proxy{std::move(proxy), true};
  Route direct{DIRECT_CLIENT(), false};
  // An unknown host gives an empty optional, which differs from false, so it tries the proxy
  // first.
  if (ROUTE_MEMORY().lookup(host) == std::optional<bool>(false)) return {std::move(direct), std::move(via_proxy)};
  return {std::move(via_proxy), std::move(direct)};
}

void remember_route(std::string_view address, bool via_proxy) {
  ROUTE_MEMORY().remember(extract_host(address), via_proxy);
}

}  // namespace kq::net
