// The routing report through the driver, with the proxy settings taken from the driver's environment.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_folder.h"
#include "driver_session.h"

namespace kq::integration {
namespace {

const std::string kPolicy = "跟随系统代理，失败回退直连；本机回环地址始终直连";

using Rows = std::vector<std::pair<std::string, std::string>>;

struct RoutingCase {
  const char* label;
  EnvChanges proxy_env;  // on top of a driver environment without any proxy variable
  Rows rows;
};
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.label; }

std::vector<RoutingCase> routing_cases() {
  return {
      {"proxy_off", {}, {{"系统代理", "未启用，全部直连"}, {"策略", kPolicy}}},
      {"proxy_off_bypass_ignored",
       {{"no_proxy", "<local>,*.lan"}},
       {{"系统代理", "未启用，全部直连"}, {"策略", kPolicy}}},
      {"local_and_lan_bypass",
       {{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "<local>,*.lan"}},
       {{"系统代理", "已启用 http://127.0.0.1:3128"}, {"绕过清单", "2 项（<local>;*.lan）"}, {"策略", kPolicy}}},
      {"leading_dot_and_blanks",
       {{"http_proxy", "127.0.0.1:3128"}, {"NO_PROXY", " .lan , ,localhost"}},
       {{"系统代理", "已启用 http://127.0.0.1:3128"}, {"绕过清单", "2 项（*.lan;localhost）"}, {"策略", kPolicy}}},
      {"no_bypass",
       {{"http_proxy", "http://127.0.0.1:8080"}},
       {{"系统代理", "已启用 http://127.0.0.1:8080"}, {"绕过清单", "无"}, {"策略", kPolicy}}},
      {"https_entry_wins",
       {{"http_proxy", "http://127.0.0.1:1"}, {"https_proxy", "https://127.0.0.1:2"}},
       {{"系统代理", "已启用 https://127.0.0.1:2"}, {"绕过清单", "无"}, {"策略", kPolicy}}},
      {"socks_entry_gives_way",
       {{"https_proxy", "socks5://127.0.0.1:1080"}, {"http_proxy", "http://127.0.0.1:3128"}},
       {{"系统代理", "已启用 http://127.0.0.1:3128"}, {"绕过清单", "无"}, {"策略", kPolicy}}},
      {"password_masked",
       {{"http_proxy", "http://user:secret@127.0.0.1:3128"}},
       {{"系统代理", "已启用 http://user:***@127.0.0.1:3128"}, {"绕过清单", "无"}, {"策略", kPolicy}}},
  };
}

Rows rows_of(const json::Value& answer) {
  Rows rows;
  if (!answer.is_array()) return rows;
  for (const json::Value& row : answer.as_array()) {
    if (!row.is_array() || row.as_array().size() != 2) {
      rows.emplace_back("(not a pair)", compact(row));
      continue;
    }
    rows.emplace_back(text_of(row.as_array()[0]), text_of(row.as_array()[1]));
  }
  return rows;
}

class NetRouting : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(NetRouting, RowsFollowTheEnvironment) {
  const RoutingCase& c = GetParam();
  DataFolder folder;
  EnvChanges env = folder.env();
  for (const auto& [name, value] : c.proxy_env) env[name] = value;

  DriverSession driver;
  ASSERT_TRUE(driver.start(env));
  const std::optional<Answer> answer = driver.call("net_routing");
  ASSERT_TRUE(answered_value(answer));
  EXPECT_EQ(rows_of(answer->ok), c.rows) << answer->ok_text;
  EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Environments, NetRouting, ::testing::ValuesIn(routing_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kq::integration
