#pragma once
// The two diagnosis commands of routing: the routing report and the probe of one address.
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "rt/runtime.h"

namespace kq::net {

struct RoutingRow {
  std::string label;
  std::string value;
};

inline constexpr const char* kRoutingPolicy = "跟随系统代理，失败回退直连；本机回环地址始终直连";

// "系统代理", then "绕过清单" only when the proxy is on, then "策略". A proxy password is shown as "***".
// Never fails; reads the settings afresh.
std::vector<RoutingRow> net_routing();

// The proxy address with the password of its user information replaced by "***"; other text unchanged.
std::string mask_proxy_password(std::string_view proxy_address);

// One GET of `url` over the routes of select_routes, 10 s each: "{route} · HTTP {status} · {ms}ms" for
// the first route that gets any HTTP answer (the route is remembered), else every route's
// "{route} · 失败: {text}" joined with "；". Never fails. Elapsed time comes from `clock`, which must
// outlive the probe (the default is process-wide).
rt::Async<std::string> net_probe(std::string url,
                                 const platform::MonotonicClock& clock = platform::steady_clock());

}  // namespace kq::net
