#include "net/report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace kq::net {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

Rows as_pairs(const std::vector<RoutingRow>& rows) {
  Rows out;
  for (const auto& r : rows) out.emplace_back(r.label, r.value);
  return out;
}

const std::string kPolicy = "跟随系统代理，失败回退直连；本机回环地址始终直连";

struct ReportCase {
  const char* name;
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  Rows expected;
};

TEST(NetRouting, RowsFollowTheSettings) {
  const ReportCase cases[] = {
      {"proxy off", 0, "127.0.0.1:7890", "<local>",
       {{"系统代理", "未启用，全部直连"}, {"策略", kPolicy}}},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt,
       {{"系统代理", "未启用，全部直连"}, {"策略", kPolicy}}},
      {"on without a usable server", 1, "socks=s:1080", "<local>",
       {{"系统代理", "未启用，全部直连"}, {"策略", kPolicy}}},
      {"proxy with two bypass entries", 1, "127.0.0.1:7890", " <local> ; *.lan ;",
       {{"系统代理", "已启用 http://127.0.0.1:7890"}, {"绕过清单", "2 项（<local>;*.lan）"}, {"策略", kPolicy}}},
      {"proxy without bypass", 1, "https=proxy.lan:443", std::nullopt,
       {{"系统代理", "已启用 http://proxy.lan:443"}, {"绕过清单", "无"}, {"策略", kPolicy}}},
      {"proxy with an empty bypass", 1, "proxy.lan:80", ";;",
       {{"系统代理", "已启用 http://proxy.lan:80"}, {"绕过清单", "无"}, {"策略", kPolicy}}},
      {"password masked", 1, "http://alice:s3cr%40t@proxy.lan:8080", "*",
       {{"系统代理", "已启用 http://alice:***@proxy.lan:8080"}, {"绕过清单", "1 项（*）"}, {"策略", kPolicy}}},
      {"user without password shown", 1, "http://alice@proxy.lan:8080", std::nullopt,
       {{"系统代理", "已启用 http://alice@proxy.lan:8080"}, {"绕过清单", "无"}, {"策略", kPolicy}}},
  };
  for (const auto& c : cases) {
    testing::ScopedSettings settings;
    if (c.enable) settings->set("ProxyEnable", *c.enable);
    if (c.server) settings->set("ProxyServer", *c.server);
    if (c.bypass) settings->set("ProxyOverride", *c.bypass);
    EXPECT_EQ(as_pairs(net_routing()), c.expected) << c.name;
  }
}

TEST(NetRouting, ReadsTheSettingsAfresh) {
  testing::ScopedSettings settings;
  EXPECT_EQ(net_routing().size(), 2u);
  settings.proxy_on("p.lan:1");
  EXPECT_EQ(net_routing().size(), 3u);
  settings->set("ProxyEnable", std::uint32_t{0});
  EXPECT_EQ(net_routing().size(), 2u);
}

struct MaskCase {
  const char* address;
  const char* shown;
};

TEST(MaskProxyPassword, OnlyThePasswordIsHidden) {
  const MaskCase cases[] = {
      {"http://proxy.lan:8080", "http://proxy.lan:8080"},
      {"http://u:p@proxy.lan:8080", "http://u:***@proxy.lan:8080"},
      {"https://u:@proxy.lan", "https://u:***@proxy.lan"},
      {"http://u:p:q@proxy.lan:1", "http://u:***@proxy.lan:1"},
      {"http://u:p@x@proxy.lan:1", "http://u:***@proxy.lan:1"},  // the password may hold '@'
      {"http://u@proxy.lan:1", "http://u@proxy.lan:1"},
      {"http://proxy.lan:1/a:b@c", "http://proxy.lan:1/a:b@c"},  // not user information
      {"u:p@proxy.lan:1", "u:***@proxy.lan:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_proxy_password(c.address), c.shown) << c.address;
}

}  // namespace
}  // namespace kq::net
