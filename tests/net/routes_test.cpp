#include "net/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_origins.h"
#include "net/route_memory.h"
#include "settings_fixture.h"

namespace kq::net {
namespace {

using Shape = std::vector<bool>;  // via_proxy of each route, in order
const Shape kDirect{false};
const Shape kProxyFirst{true, false};
const Shape kDirectFirst{false, true};

Shape shape_of(const std::vector<Route>& routes) {
  Shape s;
  for (const auto& r : routes) s.push_back(r.via_proxy);
  return s;
}

class SelectRoutes : public ::testing::Test {
 protected:
  void SetUp() override { testing::live_origins(); }  // client tuning before the first client
  testing::ScopedSettings settings_;
};

struct SelectCase {
  const char* name;
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  const char* address;
  Shape shape;
  int reads;
};

TEST_F(SelectRoutes, ShapesAndSettingsReadsFollowTheRules) {
  const std::string proxy = "127.0.0.1:3128";
  const SelectCase cases[] = {
      {"proxy off", 0, proxy, "*", "http://off.example/", kDirect, 1},
      {"enable missing", std::nullopt, proxy, std::nullopt, "http://off.example/", kDirect, 1},
      {"server missing", 1, std::nullopt, std::nullopt, "http://off.example/", kDirect, 2},
      {"socks server", 1, "SOCKS5://127.0.0.1:1080", std::nullopt, "http://off.example/", kDirect, 2},
      {"plain host", 1, proxy, std::nullopt, "http://shape1.example/x", kProxyFirst, 5},
      {"localhost", 1, proxy, std::nullopt, "http://localhost:8080/", kDirect, 3},
      {"name under localhost", 1, proxy, std::nullopt, "http://app.Localhost/", kDirect, 3},
      {"127 prefix", 1, proxy, std::nullopt, "http://127.1.2.3:9/", kDirect, 3},
      {"1270 is not loopback", 1, proxy, std::nullopt, "http://1270.0.0.1/", kProxyFirst, 5},
      {"0.0.0.0", 1, proxy, std::nullopt, "http://0.0.0.0:80/", kDirect, 3},
      {"bracketed ::1 with port", 1, proxy, std::nullopt, "http://[::1]:8080/", kDirect, 3},
      {"bracketed ::1", 1, proxy, std::nullopt, "http://[::1]/", kDirect, 3},
      {"empty host", 1, proxy, std::nullopt, "http://", kDirect, 3},
      {"<local> single label", 1, proxy, "<local>", "http://intranet/", kDirect, 3},
      {"<local> dotted", 1, proxy, "<local>", "http://shape2.example/", kProxyFirst, 5},
      {"suffix entry", 1, proxy, "*.lan", "http://NAS.LAN:5000/", kDirect, 3},
      {"suffix entry not the domain", 1, proxy, "*.lan", "http://lan/", kProxyFirst, 5},
      {"prefix entry with a port", 1, proxy, "192.168.*", "http://192.168.1.2:8080/", kDirect, 3},
      {"star", 1, proxy, "*", "http://shape3.example/", kDirect, 3},
      {"entry with port", 1, proxy, "shape4.example:80", "http://shape4.example:80/", kProxyFirst, 5},
      {"user info cannot make a host loopback", 1, proxy, std::nullopt, "http://127.0.0.1@shape5.example/",
       kProxyFirst, 5},
      {"user info cannot hide a loopback host", 1, proxy, std::nullopt, "http://shape6.example@127.0.0.1/",
       kDirect, 3},
      {"refused proxy address", 1, "127.0.0.1:0", std::nullopt, "http://shape7.example/", kDirect, 5},
      {"proxy with a path is refused", 1, "127.0.0.1:3128/pac", std::nullopt, "http://shape7.example/", kDirect,
       5},
  };
  for (const auto& c : cases) {
    testing::ScopedSettings settings;
    if (c.enable) settings->set("ProxyEnable", *c.enable);
    if (c.server) settings->set("ProxyServer", *c.server);
    if (c.bypass) settings->set("ProxyOverride", *c.bypass);
    auto routes = select_routes(c.address);
    EXPECT_EQ(shape_of(routes), c.shape) << c.name;
    EXPECT_EQ(settings->reads(), c.reads) << c.name;
    for (const auto& r : routes) {
      ASSERT_NE(r.client, nullptr) << c.name;
      if (r.via_proxy) {
        EXPECT_EQ(r.client, PROXY_CLIENT_CACHE().find("http://" + *c.server)) << c.name;
      } else {
        EXPECT_EQ(r.client.get(), DIRECT_CLIENT().get()) << c.name;
      }
    }
  }
}

TEST_F(SelectRoutes, RememberedDirectHostIsTriedDirectFirst) {
  settings_.proxy_on("127.0.0.1:3128");
  EXPECT_EQ(shape_of(select_routes("http://memo.example/a")), kProxyFirst);
  remember_route("http://memo.example:8080/other", false);  // another port and path, same host
  EXPECT_EQ(shape_of(select_routes("https://MEMO.example/b")), kDirectFirst);
  EXPECT_EQ(shape_of(select_routes("http://memo2.example/a")), kProxyFirst);
  remember_route("http://memo.example/", true);
  EXPECT_EQ(shape_of(select_routes("http://memo.example/a")), kProxyFirst);
  // A remembered route never overrides the loopback or bypass rules.
  remember_route("http://localhost/", true);
  EXPECT_EQ(shape_of(select_routes("http://localhost/")), kDirect);
}

TEST_F(SelectRoutes, ProxyClientIsReusedPerAddressAndReplacedOnChange) {
  const std::string a = "127.0.0.1:4001", b = "127.0.0.1:4002";
  settings_.proxy_on(a);
  auto first = select_routes("http://swap.example/");
  auto again = select_routes("http://swap.example/");
  ASSERT_EQ(shape_of(first), kProxyFirst);
  EXPECT_EQ(first[0].client, again[0].client);
  std::weak_ptr<http::Client> client_a = first[0].client;
  first.clear();
  again.clear();

  settings_.proxy_on(b);
  auto routes_b = select_routes("http://swap.example/");
  EXPECT_EQ(PROXY_CLIENT_CACHE().held_address(), "http://" + b);
  EXPECT_TRUE(client_a.expired());  // replaced, and nobody holds it any more
  std::weak_ptr<http::Client> client_b = routes_b[0].client;

  settings_.proxy_on(a);
  auto routes_a2 = select_routes("http://swap.example/");
  EXPECT_NE(routes_a2[0].client, routes_b[0].client);
  EXPECT_EQ(routes_a2[0].client->config().proxy, "http://" + a);
  EXPECT_EQ(PROXY_CLIENT_CACHE().held_address(), "http://" + a);
  routes_b.clear();
  EXPECT_TRUE(client_b.expired());  // a replaced client lives only as long as its last holder
}

TEST_F(SelectRoutes, RefusedProxyAddressCachesNothing) {
  settings_.proxy_on("127.0.0.1:4010");
  ASSERT_EQ(shape_of(select_routes("http://refuse.example/")), kProxyFirst);
  ClientHandle held = PROXY_CLIENT_CACHE().find("http://127.0.0.1:4010");
  ASSERT_NE(held, nullptr);
  for (const char* refused : {"127.0.0.1:0", "http://bad host:1", "http://:8080"}) {
    settings_.proxy_on(refused);
    EXPECT_EQ(shape_of(select_routes("http://refuse.example/")), kDirect) << refused;
    EXPECT_EQ(PROXY_CLIENT_CACHE().held_address(), "http://127.0.0.1:4010") << refused;
    EXPECT_EQ(PROXY_CLIENT_CACHE().find("http://127.0.0.1:4010"), held) << refused;
  }
}

// Turns the proxy off between the two reads of one selection.
class SwitchedOffMidway final : public platform::InternetSettingsProvider {
 public:
  std::optional<platform::SettingValue> read_value(std::string_view name) const override {
    if (name == "ProxyEnable") return platform::SettingValue(std::uint32_t{enable_reads_++ == 0 ? 1u : 0u});
    if (name == "ProxyServer") return platform::SettingValue(std::string("127.0.0.1:4020"));
    return std::nullopt;
  }

 private:
  mutable std::atomic<int> enable_reads_{0};
};

TEST_F(SelectRoutes, ProxySwitchedOffDuringSelectionGoesDirect) {
  platform::install_internet_settings(std::make_shared<SwitchedOffMidway>());
  EXPECT_EQ(shape_of(select_routes("http://midway.example/")), kDirect);
  EXPECT_EQ(PROXY_CLIENT_CACHE().find("http://127.0.0.1:4020"), nullptr);
}

TEST_F(SelectRoutes, ConcurrentSelectionsAndMemoryStayConsistent) {
  settings_.proxy_on("127.0.0.1:4030");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 200; ++i) {
        const std::string address = "http://race" + std::to_string((t * 200 + i) % 300) + ".example/";
        auto routes = select_routes(address);
        if (routes.empty() || routes.size() > 2 || !routes[0].client) ++bad;
        remember_route(address, (i % 3) == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(ROUTE_MEMORY().size(), RouteMemory::kMaxHosts);
}

}  // namespace
}  // namespace kq::net
