/*
 * Produces the readable diagnosis of routing. The report formats the current proxy settings
 * without sending anything, while the probe sends a real request along the routes chosen for the
 * address. The probe also feeds back into routing: the route that answers is remembered and can
 * change the order of later requests to that host.
 */
#include "net/report.h"

#include <chrono>
#include <utility>

#include "net/routes.h"
#include "net/system_proxy.h"

namespace kq::net {
namespace {

constexpr std::chrono::seconds kProbeTimeLimit{10};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string bypass_row_value(const std::vector<std::string>& bypass) {
  if (bypass.empty()) return "无";
  return std::to_string(bypass.size()) + " 项（" + join(bypass, ";") + "）";
}

const char* route_label(const Route& route) { return route.via_proxy ? "代理" : "直连"; }

http::Request probe_request(const std::string& url) {
  return http::Request{.url = url,
                       .headers = {{"User-Agent", BROWSER_USER_AGENT}},
                       .time_limit = std::chrono::duration_cast<http::Millis>(kProbeTimeLimit),
                       .body_mode = http::BodyMode::kHeadOnly};
}

// The status of any HTTP answer, also one whose transfer failed after its head.
std::optional<int> answered_status(const http::Outcome& outcome) {
  // Any status counts, so a 404 or 502 still proves that the route reaches an HTTP server.
  if (outcome) return outcome->status;
  if (outcome.failure().head) return outcome.failure().head->status;
  return std::nullopt;
}

}  // namespace

std::string mask_proxy_password(std::string_view proxy_address) {
  auto scheme_end = proxy_address.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string_view authority = proxy_address.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user information, so a password that itself contains '@' is masked
  // whole.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy_address);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(proxy_address);
  std::string masked(proxy_address.substr(0, start + colon + 1));
  masked += "***";
  masked += proxy_address.substr(start + at);
  return masked;
}

std::vector<RoutingRow> net_routing() {
  std::vector<RoutingRow> rows;
  auto proxy = read_system_proxy();
  if (!proxy) {
    rows.push_back({"系统代理", "未启用，全部直连"});
  } else {
    rows.push_back({"系统代理", "已启用 " + mask_proxy_password(*proxy)});
    rows.push_back({"绕过清单", bypass_row_value(read_proxy_bypass())});
  }
  rows.push_back({"策略", kRoutingPolicy});
  return rows;
}

rt::Async<std::string> net_probe(std::string url, const platform::MonotonicClock& clock) {
  // Taken once before the loop, so the time shown includes routes that failed first: a proxy that
  // fails after 10 s and a direct answer 200 ms later give about 10200ms.
  const std::uint64_t started = clock.now_ms();
  std::vector<std::string> failures;
  for (const Route& route : select_routes(url)) {
    // Named first: g++ 12 mishandles a class temporary built inside a co_await expression.
    http::Request request = probe_request(url);
    http::Outcome outcome = co_await route.client->fetch(std::move(request));
    if (auto status = answered_status(outcome)) {
      remember_route(url, route.via_proxy);
      co_return std::string(route_label(route)) + " · HTTP " + std::to_string(*status) + " · " +
          std::to_string(clock.now_ms() - started) + "ms";
    }
    failures.push_back(std::string(route_label(route)) + " · 失败: " + outcome.failure().text);
  }
  co_return join(failures, "；");
}

}  // namespace kq::net
