#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "live_origins.h"
#include "net/report.h"
#include "net/route_memory.h"
#include "net/routes.h"
#include "platform/clock.h"
#include "platform/helpers.h"
#include "rt/task.h"
#include "settings_fixture.h"

namespace kq::net {
namespace {

using fakes::Answer;
using std::chrono::milliseconds;

class RtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { rt::shutdown(); }
};
const auto* const kRtEnv = ::testing::AddGlobalTestEnvironment(new RtEnvironment);

std::string probe(const std::string& url, const platform::MonotonicClock& clock = platform::steady_clock()) {
  auto r = rt::block_on(net_probe(url, clock));
  return r ? *r : "task failed: " + r.message();
}

http::Outcome fetch(const ClientHandle& client, const std::string& url) {
  http::Request req{.url = url, .headers = {{"User-Agent", BROWSER_USER_AGENT}}};
  auto r = rt::block_on(client->fetch(std::move(req)));
  if (!r) return http::Failure{http::FailureKind::kShutdown, false, r.message(), std::nullopt};
  return std::move(r).value();
}

// "直连 · HTTP 200 · 12ms" → true when it has that label and status and a whole number of ms.
bool is_answer_line(const std::string& line, const std::string& label, int status) {
  const std::string head = label + " · HTTP " + std::to_string(status) + " · ";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + 3 || !line.ends_with("ms")) return false;
  const std::string ms = line.substr(head.size(), line.size() - head.size() - 2);
  return ms.find_first_not_of("0123456789") == std::string::npos;
}

class LiveRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    origins_ = &testing::live_origins();
    testing::pin_names(proxy_);
    settings_.proxy_on(proxy_.url());
  }
  fakes::Server& origin() { return origins_->http; }

  testing::LiveOrigins* origins_ = nullptr;
  fakes::Proxy proxy_;
  testing::ScopedSettings settings_;
};

TEST_F(LiveRoutes, CatalogueStyleRequestGoesThroughTheProxyFirst) {
  origin().on("/api.php/provide/vod/", Answer::json(R"({"code":1,"list":[]})"));
  const std::string url = testing::origin_url("catalogue.test", "/api.php/provide/vod/?ac=list&pg=1");
  auto routes = select_routes(url);
  ASSERT_EQ(routes.size(), 2u);
  ASSERT_TRUE(routes[0].via_proxy);
  EXPECT_FALSE(routes[1].via_proxy);
  auto out = fetch(routes[0].client, url);
  ASSERT_TRUE(out) << out.failure().text;
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, R"({"code":1,"list":[]})");
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, url);
  auto arrived = origin().requests();
  ASSERT_FALSE(arrived.empty());
  EXPECT_EQ(arrived.back().header("User-Agent"), BROWSER_USER_AGENT);
  EXPECT_EQ(arrived.back().target, "/api.php/provide/vod/?ac=list&pg=1");
}

TEST_F(LiveRoutes, EnvironmentProxyVariablesRouteThroughTheProxy) {
  platform::install_internet_settings(nullptr);  // the Linux provider: the environment
  setenv("http_proxy", proxy_.url().c_str(), 1);
  setenv("no_proxy", "bypassed.test", 1);
  origin().on("/env", Answer::ok("via env"));
  const std::string url = testing::origin_url("env.test", "/env");
  auto routes = select_routes(url);
  EXPECT_EQ(select_routes(testing::origin_url("bypassed.test", "/")).size(), 1u);
  ASSERT_EQ(routes.size(), 2u);
  ASSERT_TRUE(routes[0].via_proxy);
  auto out = fetch(routes[0].client, url);
  unsetenv("http_proxy");
  unsetenv("no_proxy");
  ASSERT_TRUE(out) << out.failure().text;
  EXPECT_EQ(out->body, "via env");
  ASSERT_EQ(proxy_.hits(), 1u);
  EXPECT_EQ(proxy_.requests()[0].target, url);
}

// A SOCKS proxy cannot be used: its variable is passed over for the next one, not the proxy dropped.
TEST_F(LiveRoutes, SocksVariableGivesWayToTheHttpProxyVariable) {
  platform::install_internet_settings(nullptr);  // the Linux provider: the environment
  platform::testing::ScopedEnv env;
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
  env.set("https_proxy", "socks5://127.0.0.1:1080");
  env.set("http_proxy", proxy_.url());
  origin().on("/socks-env", Answer::ok("via the http proxy"));
  const std::string url = testing::origin_url("socks-env.test", "/socks-env");
  auto routes = select_routes(url);
  ASSERT_EQ(routes.size(), 2u);
  ASSERT_TRUE(routes[0].via_proxy);
  EXPECT_EQ(routes[0].client->config().proxy, proxy_.url());
  auto out = fetch(routes[0].client, url);
  ASSERT_TRUE(out) << out.failure().text;
  EXPECT_EQ(out->body, "via the http proxy");
  ASSERT_EQ(proxy_.hits(), 1u);
  EXPECT_EQ(proxy_.requests()[0].target, url);
}

TEST_F(LiveRoutes, ProbeFallsBackToDirectWhenTheProxyRefusesConnections) {
  platform::TestClock clock(1000);
  origin().on("/refused", [&clock](const fakes::Request&) {
    clock.advance_ms(350);
    return Answer::ok("ok");
  });
  proxy_.refuse_connections();
  const std::string url = testing::origin_url("refused.test", "/refused");
  EXPECT_EQ(probe(url, clock), "直连 · HTTP 200 · 350ms");
  EXPECT_EQ(ROUTE_MEMORY().lookup("refused.test"), false);
  auto next = select_routes(url);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_FALSE(next[0].via_proxy);
  EXPECT_TRUE(next[1].via_proxy);
}

TEST_F(LiveRoutes, ProxyFailingTheTunnelFallsBackToDirectOverTls) {
  platform::TestClock clock;
  origins_->https.on("/tls", [&clock](const fakes::Request&) {
    clock.advance_ms(350);
    return Answer::ok("secure");
  });
  proxy_.answer_all(502);
  const std::string url = testing::tls_url("tls.test", "/tls");
  EXPECT_EQ(probe(url, clock), "直连 · HTTP 200 · 350ms");
  ASSERT_GE(proxy_.hits(), 1u);
  EXPECT_EQ(proxy_.requests()[0].method, "CONNECT");
  EXPECT_EQ(ROUTE_MEMORY().lookup("tls.test"), false);
  EXPECT_FALSE(select_routes(url)[0].via_proxy);
}

TEST_F(LiveRoutes, AnyHttpAnswerEndsTheProbeOnThatRoute) {
  platform::TestClock clock(5);
  proxy_.answer_all(502);  // a plain request: the proxy's own 502 is an HTTP answer of the route
  EXPECT_EQ(probe(testing::origin_url("answer502.test", "/x"), clock), "代理 · HTTP 502 · 0ms");
  EXPECT_EQ(ROUTE_MEMORY().lookup("answer502.test"), true);
  EXPECT_EQ(origin().hits("/x"), 0u);

  proxy_.answer_all(std::nullopt);
  origin().on("/missing", Answer::with_status(404, "no"));
  EXPECT_TRUE(is_answer_line(probe(testing::origin_url("status.test", "/missing")), "代理", 404));
  EXPECT_EQ(ROUTE_MEMORY().lookup("status.test"), true);
  auto arrived = origin().requests();
  ASSERT_FALSE(arrived.empty());
  EXPECT_EQ(arrived.back().header("User-Agent"), BROWSER_USER_AGENT);
}

TEST_F(LiveRoutes, HostRememberedDirectIsProbedDirectFirst) {
  origin().on("/order", Answer::ok("direct"));
  const std::string url = testing::origin_url("order.test", "/order");
  remember_route(url, false);
  EXPECT_TRUE(is_answer_line(probe(url), "直连", 200));
  EXPECT_EQ(proxy_.hits(), 0u);
}

TEST_F(LiveRoutes, BothRoutesFailingGiveBothLinesProxyFirst) {
  proxy_.refuse_connections();
  const std::string url = testing::dead_url("/x");
  auto routes = select_routes(url);
  ASSERT_EQ(routes.size(), 2u);
  const std::string proxy_text = fetch(routes[0].client, url).failure().text;
  const std::string direct_text = fetch(routes[1].client, url).failure().text;
  ASSERT_FALSE(proxy_text.empty());
  ASSERT_FALSE(direct_text.empty());
  const std::string answer = probe(url);
  EXPECT_EQ(answer, "代理 · 失败: " + proxy_text + "；直连 · 失败: " + direct_text);
  EXPECT_EQ(answer.find("dead.test"), std::string::npos);
  EXPECT_EQ(answer.find(std::to_string(origins_->closed_port)), std::string::npos);
  EXPECT_EQ(ROUTE_MEMORY().lookup("dead.test"), std::nullopt);
}

TEST_F(LiveRoutes, LoopbackAndBypassedHostsNeverTouchTheProxy) {
  settings_->set("ProxyOverride", "<local>;dead.test");
  origin().on("/local", Answer::ok("here"));
  const std::string port = std::to_string(origin().port());
  for (const std::string& url : {origin().url("/local"), "http://localhost:" + port + "/local"})
    EXPECT_TRUE(is_answer_line(probe(url), "直连", 200)) << url;
  // A bypassed host that fails gives a single direct line.
  const std::string failed = probe(testing::dead_url("/x"));
  EXPECT_EQ(failed.rfind("直连 · 失败: ", 0), 0u) << failed;
  EXPECT_EQ(failed.find("；"), std::string::npos) << failed;
  EXPECT_EQ(proxy_.hits(), 0u);
}

TEST_F(LiveRoutes, AddressThatDoesNotParseFailsOnEveryRoute) {
  const std::string url = "http://both.test:1/a b";
  auto routes = select_routes(url);
  ASSERT_EQ(routes.size(), 2u);
  const std::string proxy_text = fetch(routes[0].client, url).failure().text;
  const std::string direct_text = fetch(routes[1].client, url).failure().text;
  EXPECT_EQ(probe(url), "代理 · 失败: " + proxy_text + "；直连 · 失败: " + direct_text);
  EXPECT_EQ(proxy_.hits(), 0u);
}

}  // namespace
}  // namespace kq::net
