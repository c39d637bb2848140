#include "net/clients.h"

#include <gtest/gtest.h>

namespace kq::net {
namespace {

TEST(DirectClientDeathTest, ABuildFailureEndsTheProcessWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ClientTuning unusable;
        unusable.direct_connect_timeout = http::Millis(0);  // the HTTP client refuses it
        if (!set_client_tuning(unusable)) return;
        (void)DIRECT_CLIENT();
      },
      "直连客户端构建失败");
}

TEST(DirectClient, IsBuiltOnceAndSharedAndFreezesTheTuning) {
  const ClientHandle& first = DIRECT_CLIENT();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first.get(), DIRECT_CLIENT().get());
  EXPECT_EQ(first->config().proxy, std::nullopt);
  EXPECT_EQ(first->config().connect_timeout, http::Millis(3000));
  EXPECT_EQ(first->config().request_timeout, http::Millis(8000));
  EXPECT_EQ(first->config().max_idle_per_host, 64u);
  EXPECT_FALSE(set_client_tuning(ClientTuning{}));
}

TEST(ProxyClient, UsesTheProxySettingsOrRefusesTheAddress) {
  auto client = build_proxy_client("http://127.0.0.1:3128");
  ASSERT_TRUE(client) << client.message();
  EXPECT_EQ((*client)->config().connect_timeout, http::Millis(6000));
  EXPECT_EQ((*client)->config().request_timeout, http::Millis(12000));
  EXPECT_EQ((*client)->config().max_idle_per_host, 32u);
  EXPECT_TRUE((*client)->config().proxy.has_value());
  for (const char* refused : {"http://127.0.0.1:0", "http://proxy.lan:8080/pac", "http://bad host:1", "http://:80"})
    EXPECT_FALSE(build_proxy_client(refused)) << refused;
}

}  // namespace
}  // namespace kq::net
