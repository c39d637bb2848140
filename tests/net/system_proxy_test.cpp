#include "net/system_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/host.h"
#include "platform/internet_settings.h"

namespace kq::net {
namespace {

using platform::MemoryInternetSettings;
using platform::SettingValue;

struct ProxyCase {
  const char* name;
  std::optional<SettingValue> enable;
  std::optional<SettingValue> server;
  std::optional<std::string> expected;
};

TEST(ReadSystemProxy, SettingsGiveTheAddressOrNone) {
  const std::uint32_t on = 1;
  const ProxyCase cases[] = {
      {"off", std::uint32_t{0}, std::string("127.0.0.1:7890"), std::nullopt},
      {"enable missing", std::nullopt, std::string("127.0.0.1:7890"), std::nullopt},
      {"enable as text", std::string("1"), std::string("127.0.0.1:7890"), std::nullopt},
      {"any non-zero number is on", std::uint32_t{7}, std::string("127.0.0.1:7890"), "http://127.0.0.1:7890"},
      {"server missing", on, std::nullopt, std::nullopt},
      {"server as number", on, std::uint32_t{5}, std::nullopt},
      {"server blank", on, std::string("  \t "), std::nullopt},
      {"bare host and port", on, std::string("proxy.lan:3128"), "http://proxy.lan:3128"},
      {"trimmed", on, std::string("  proxy.lan:3128 \n"), "http://proxy.lan:3128"},
      {"https kept with its case", on, std::string("HTTPS://Proxy.Lan:443"), "HTTPS://Proxy.Lan:443"},
      {"http kept", on, std::string("http://p:1"), "http://p:1"},
      {"other scheme", on, std::string("ftp://p:21"), std::nullopt},
      {"socks bare", on, std::string("socks5://p:1080"), std::nullopt},
      {"socks any case", on, std::string("SoCkS://p:1080"), std::nullopt},
      {"https entry last wins over http", on, std::string("http=h:80;https=s:443"), "http://s:443"},
      {"https entry first", on, std::string("https=s:443;http=h:80"), "http://s:443"},
      {"first https entry taken", on, std::string("https=a:1;https=b:2"), "http://a:1"},
      {"first http entry taken", on, std::string("http=a:1;ftp=f:21;http=b:2"), "http://a:1"},
      {"http with ftp", on, std::string("ftp=f:21;http=h:80"), "http://h:80"},
      {"ftp and socks only", on, std::string("ftp=f:21;socks=s:1080"), std::nullopt},
      {"socks only", on, std::string("socks=s:1080"), std::nullopt},
      {"empty https skipped", on, std::string("https=;http=h:80"), "http://h:80"},
      {"blank https skipped", on, std::string("https=  ;http=h:80"), "http://h:80"},
      {"keys trimmed and case-folded", on, std::string(" HTTPS = s:443 ; http=h:80"), "http://s:443"},
      {"pieces without = skipped", on, std::string("junk;http=h:80"), "http://h:80"},
      {"value split at the first =", on, std::string("http=h:80=x"), "http://h:80=x"},
      {"https entry with scheme", on, std::string("https=https://s:443"), "https://s:443"},
      {"https entry naming socks", on, std::string("https=socks5://s:1080;http=h:80"), std::nullopt},
      {"only empty entries", on, std::string("https=;http="), std::nullopt},
      {"user information kept", on, std::string("http://u:pw@p:8080"), "http://u:pw@p:8080"},
      {"trailing NULs dropped", on, std::string("p:8080\0\0", 8), "http://p:8080"},
  };
  for (const auto& c : cases) {
    MemoryInternetSettings settings;
    if (c.enable) settings.set("ProxyEnable", *c.enable);
    if (c.server) settings.set("ProxyServer", *c.server);
    EXPECT_EQ(read_system_proxy(settings), c.expected) << c.name;
  }
}

struct TextCase {
  const char* name;
  std::optional<SettingValue> stored;
  std::optional<std::string> expected;
};

TEST(ReadInternetSetting, TextsAreCleanedAndBoundedLikeTheSettingsStore) {
  const TextCase cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"number", std::uint32_t{1}, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"only NULs", std::string("\0\0", 2), std::nullopt},
      {"white space and NUL", std::string(" x \0", 4), "x"},
      {"unicode white space", std::string("\u3000x\u00a0"), "x"},
      {"ill-formed bytes replaced", std::string("a\xc3z"), "a\xEF\xBF\xBDz"},
      {"4095 units fit", std::string(4095, 'a'), std::string(4095, 'a')},
      {"4096 units with their NUL fit", std::string(4095, 'b') + '\0', std::string(4095, 'b')},
      {"4096 units without NUL do not fit", std::string(4096, 'a'), std::nullopt},
      // Units, not bytes, count: U+4E2D is one UTF-16 unit in three UTF-8 bytes, U+1F600 two units.
      {"4095 CJK characters fit", [] { std::string s; for (int i = 0; i < 4095; ++i) s += "中"; return s; }(),
       [] { std::string s; for (int i = 0; i < 4095; ++i) s += "中"; return s; }()},
      {"2048 astral characters do not fit",
       [] { std::string s; for (int i = 0; i < 2048; ++i) s += "\U0001F600"; return s; }(), std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryInternetSettings settings;
    if (c.stored) settings.set("ProxyOverride", *c.stored);
    EXPECT_EQ(read_internet_setting(settings, "ProxyOverride"), c.expected) << c.name;
  }
}

struct BypassListCase {
  std::optional<std::string> stored;
  std::vector<std::string> expected;
};

TEST(ReadProxyBypass, SplitsTrimsAndDropsEmptyEntriesInOrder) {
  const BypassListCase cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {";; ;", {}},
      {"<local>;*.lan", {"<local>", "*.lan"}},
      {" b ; a ;; c", {"b", "a", "c"}},
      {"*.lan;*.lan", {"*.lan", "*.lan"}},
  };
  for (const auto& c : cases) {
    MemoryInternetSettings settings;
    if (c.stored) settings.set("ProxyOverride", *c.stored);
    EXPECT_EQ(read_proxy_bypass(settings), c.expected) << c.stored.value_or("(none)");
  }
}

// The Linux provider derives the three values from the proxy variables of the environment.
class EnvironmentMapping : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                           "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n : kNames) unsetenv(n);
  }
};

struct EnvCase {
  std::vector<std::pair<const char*, const char*>> env;
  std::optional<std::string> proxy;  // read_system_proxy
  std::vector<std::string> bypass;   // read_proxy_bypass
};

TEST_F(EnvironmentMapping, VariablesBecomeProxyAndBypass) {
  const EnvCase cases[] = {
      {{}, std::nullopt, {}},
      {{{"http_proxy", ""}, {"https_proxy", ""}}, std::nullopt, {}},
      {{{"http_proxy", "http://h:3128"}}, "http://h:3128", {}},
      {{{"HTTP_PROXY", "h:3128"}}, "http://h:3128", {}},
      {{{"https_proxy", "http://s:1"}, {"http_proxy", "http://h:2"}}, "http://s:1", {}},
      {{{"http_proxy", "http://h:2"}, {"all_proxy", "http://a:3"}}, "http://a:3", {}},  // all serves https
      {{{"all_proxy", "http://a:3"}}, "http://a:3", {}},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}}, "http://lower:1", {}},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}}, "http://upper:2", {}},
      {{{"all_proxy", "socks5://a:1080"}}, std::nullopt, {}},
      // An unusable address counts as not set: the next variable in the order serves.
      {{{"https_proxy", "socks5://s:1080"}, {"http_proxy", "http://proxy:3128"}}, "http://proxy:3128", {}},
      {{{"https_proxy", "SOCKS5h://s:1080"}, {"all_proxy", "http://a:3"}, {"http_proxy", "http://h:2"}},
       "http://a:3",
       {}},
      {{{"https_proxy", "ftp://f:21"}, {"HTTPS_PROXY", "http://upper:2"}}, "http://upper:2", {}},
      {{{"http_proxy", "http://h:2"}, {"no_proxy", "localhost, .corp.example,10.*"}},
       "http://h:2",
       {"localhost", "*.corp.example", "10.*"}},
      {{{"http_proxy", "http://h:2"}, {"NO_PROXY", "intranet,,  "}}, "http://h:2", {"intranet"}},
      {{{"http_proxy", "http://h:2"}, {"no_proxy", ""}, {"NO_PROXY", "x"}}, "http://h:2", {}},
  };
  platform::EnvironmentInternetSettings settings;
  for (const auto& c : cases) {
    clear();
    std::string shown;
    for (const auto& [name, value] : c.env) {
      setenv(name, value, 1);
      shown += std::string(name) + "=" + value + " ";
    }
    EXPECT_EQ(read_system_proxy(settings), c.proxy) << shown;
    EXPECT_EQ(read_proxy_bypass(settings), c.bypass) << shown;
  }
}

TEST_F(EnvironmentMapping, LeadingDotMeansTheHostsBelowTheDomain) {
  setenv("http_proxy", "http://h:2", 1);
  setenv("no_proxy", ".corp.example", 1);
  const auto bypass = read_proxy_bypass(platform::EnvironmentInternetSettings());
  EXPECT_TRUE(bypass_matches(bypass, "git.corp.example"));
  EXPECT_FALSE(bypass_matches(bypass, "corp.example.org"));
  EXPECT_FALSE(bypass_matches(bypass, "evilcorp.example"));
}

TEST_F(EnvironmentMapping, ChangesApplyToTheNextRead) {
  platform::EnvironmentInternetSettings settings;
  EXPECT_EQ(read_system_proxy(settings), std::nullopt);
  setenv("https_proxy", "http://s:1", 1);
  EXPECT_EQ(read_system_proxy(settings), "http://s:1");
  unsetenv("https_proxy");
  EXPECT_EQ(read_system_proxy(settings), std::nullopt);
}

}  // namespace
}  // namespace kq::net
