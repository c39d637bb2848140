/*
 * Checks the proxy settings that providers report, read through the typed helpers
 * read_dword_setting and read_text_setting. One provider takes its values from environment
 * variables, the other from values stored by the test. Both the environment and the installed
 * provider belong to the whole process. Tests that change variables therefore clear the proxy ones
 * first through a ScopedEnv, and tests that install a provider end by installing null, which
 * brings the environment provider back.
 */
#include "platform/internet_settings.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace kq::platform {
namespace {

using testing::ScopedEnv;
using Opt = std::optional<std::string>;

// Both spellings are listed because either can supply a value. A name left out here would let the
// proxy setup of the machine running the tests leak into the results.
const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

void clear_proxy_env(ScopedEnv& env) {
  // Clearing goes through the caller's ScopedEnv, so the machine's own values return when that
  // object ends.
  for (const char* name : kProxyVariables) env.set(name, std::nullopt);
}

// One row: the variables to set and the three settings expected from them. For server and bypass,
// nullopt means the setting is absent, while an empty string means it is present and empty.
struct EnvCase {
  const char* label;
  std::vector<std::pair<const char*, std::string>> env;
  std::uint32_t enable;
  Opt server;
  Opt bypass;
};

TEST(EnvironmentInternetSettings, MapsProxyVariables) {
  const EnvCase cases[] = {
      {"nothing set", {}, 0, std::nullopt, std::nullopt},
      {"http only", {{"http_proxy", "http://p:1"}}, 1, "http=http://p:1", std::nullopt},
      {"https only", {{"https_proxy", "s:2"}}, 1, "https=s:2", std::nullopt},
      {"both", {{"https_proxy", "a:1"}, {"http_proxy", "b:2"}}, 1, "https=a:1;http=b:2", std::nullopt},
      {"all serves both", {{"all_proxy", "c:3"}}, 1, "https=c:3;http=c:3", std::nullopt},
      {"all fills the gap", {{"all_proxy", "c:3"}, {"http_proxy", "b:2"}}, 1, "https=c:3;http=b:2",
       std::nullopt},
      {"upper case", {{"HTTPS_PROXY", "U:1"}, {"ALL_PROXY", "A:1"}}, 1, "https=U:1;http=A:1", std::nullopt},
      {"lower case wins", {{"HTTP_PROXY", "U:1"}, {"http_proxy", "l:1"}}, 1, "http=l:1", std::nullopt},
      {"empty lower falls back", {{"http_proxy", ""}, {"HTTP_PROXY", "U:1"}}, 1, "http=U:1", std::nullopt},
      {"empty is unset", {{"http_proxy", ""}, {"all_proxy", ""}}, 0, std::nullopt, std::nullopt},
      {"not UTF-8 is unset", {{"http_proxy", "p\xff:1"}}, 0, std::nullopt, std::nullopt},
      // An address that cannot be used is passed over for the next variable; the proxy stays on.
      {"socks gives way to http", {{"https_proxy", "socks5://s:1"}, {"http_proxy", "http://p:3128"}}, 1,
       "http=http://p:3128", std::nullopt},
      {"socks gives way to all", {{"https_proxy", "Socks4://s:1"}, {"all_proxy", "a:3"}}, 1, "https=a:3;http=a:3",
       std::nullopt},
      {"socks all serves nothing", {{"all_proxy", "socks5h://a:1"}, {"http_proxy", "b:2"}}, 1, "http=b:2",
       std::nullopt},
      {"other schemes are unusable", {{"http_proxy", "ftp://f:21"}, {"HTTP_PROXY", "U:1"}}, 1, "http=U:1",
       std::nullopt},
      {"nothing usable", {{"https_proxy", "socks5://s:1"}}, 1, std::nullopt, std::nullopt},
      {"https proxies are usable", {{"https_proxy", "HTTPS://s:1"}}, 1, "https=HTTPS://s:1", std::nullopt},
      {"bypass list", {{"no_proxy", "localhost, .example.com,,10.0.0.0/8 ,*"}}, 0, std::nullopt,
       "localhost;*.example.com;10.0.0.0/8;*"},
      {"bypass upper case", {{"NO_PROXY", ".a"}}, 0, std::nullopt, "*.a"},
      {"bypass lower wins", {{"no_proxy", "low"}, {"NO_PROXY", "up"}}, 0, std::nullopt, "low"},
      {"bypass empty lower wins", {{"no_proxy", ""}, {"NO_PROXY", "up"}}, 0, std::nullopt, ""},
      {"bypass only separators", {{"no_proxy", " , ,"}}, 0, std::nullopt, ""},
      {"proxy and bypass", {{"https_proxy", "h:1"}, {"no_proxy", "a.b"}}, 1, "https=h:1", "a.b;*.a.b"},
      {"domain covers hosts below", {{"no_proxy", "example.com,127.0.0.1,*.x.org,h:8080"}}, 0, std::nullopt,
       "example.com;*.example.com;127.0.0.1;*.x.org;h:8080"},
  };
  // Built before any row sets its variables, so a provider that stored values at construction
  // would fail the rows below.
  EnvironmentInternetSettings provider;
  for (const auto& c : cases) {
    // Lives for one row only, so its variables are put back before the next row starts.
    ScopedEnv env;
    clear_proxy_env(env);
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(read_dword_setting(provider, "ProxyEnable"), c.enable) << c.label;
    EXPECT_EQ(read_text_setting(provider, "ProxyServer"), c.server) << c.label;
    EXPECT_EQ(read_text_setting(provider, "ProxyOverride"), c.bypass) << c.label;
  }
}

TEST(EnvironmentInternetSettings, ReadsTheEnvironmentAgainOnEveryRead) {
  ScopedEnv env;
  clear_proxy_env(env);
  EnvironmentInternetSettings provider;
  EXPECT_EQ(read_dword_setting(provider, "ProxyEnable"), 0u);
  env.set("http_proxy", "p:1");
  EXPECT_EQ(read_dword_setting(provider, "ProxyEnable"), 1u);
  EXPECT_EQ(read_text_setting(provider, "ProxyServer"), "http=p:1");
  env.set("http_proxy", "q:2");
  EXPECT_EQ(read_text_setting(provider, "ProxyServer"), "http=q:2");
  EXPECT_FALSE(provider.read_value("SomethingElse").has_value());
}

TEST(InternetSettings, AbsentAndWrongTypeAreToldApart) {
  MemoryInternetSettings memory;
  memory.set("ProxyEnable", std::string("1"));  // a text where a number belongs
  memory.set("ProxyServer", std::uint32_t{5});  // a number where a text belongs
  memory.set("ProxyOverride", std::string("a;b"));

  // The typed readers give nullopt both for a missing name and for a value of the other type. Only
  // read_value tells the two apart.
  EXPECT_TRUE(memory.read_value("ProxyEnable").has_value());
  EXPECT_FALSE(read_dword_setting(memory, "ProxyEnable").has_value());
  EXPECT_FALSE(read_text_setting(memory, "ProxyServer").has_value());
  EXPECT_EQ(read_text_setting(memory, "ProxyOverride"), "a;b");
  EXPECT_FALSE(memory.read_value("Missing").has_value());

  memory.set("ProxyEnable", std::uint32_t{0});
  // A stored zero is a value, not an absence.
  EXPECT_EQ(read_dword_setting(memory, "ProxyEnable"), 0u);
  memory.erase("ProxyEnable");
  EXPECT_FALSE(memory.read_value("ProxyEnable").has_value());
}

TEST(InternetSettings, ProcessWideProviderCanBeReplacedAndRestored) {
  // Casting the pointer rather than a reference turns a wrong type into a null result instead of
  // an exception.
  EXPECT_NE(dynamic_cast<const EnvironmentInternetSettings*>(internet_settings().get()), nullptr);
  auto memory = std::make_shared<MemoryInternetSettings>();
  memory->set("ProxyServer", std::string("http=m:1"));
  install_internet_settings(memory);
  EXPECT_EQ(read_text_setting(*internet_settings(), "ProxyServer"), "http=m:1");
  // Changing the object after it was installed must show through internet_settings(), so the
  // installed provider is this same object and not a copy.
  memory->set("ProxyServer", std::string("http=m:2"));
  EXPECT_EQ(read_text_setting(*internet_settings(), "ProxyServer"), "http=m:2");
  install_internet_settings(nullptr);
  EXPECT_NE(dynamic_cast<const EnvironmentInternetSettings*>(internet_settings().get()), nullptr);
}

// Readers keep a provider alive while another thread replaces it; run under the thread sanitizer too.
TEST(InternetSettings, ReplacingTheProviderWhileOthersReadIsSafe) {
  // Declared before the threads and cleared before they start: changing the environment while
  // readers call into it would be a data race. It restores the variables only after the joins
  // below.
  ScopedEnv env;
  clear_proxy_env(env);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto value = read_text_setting(*internet_settings(), "ProxyServer");
        // An absent value is fine, because the environment provider has no server while the proxy
        // variables are cleared. The only text a reader may see is the one stored below.
        if (value && *value != "http=m:1") wrong.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto memory = std::make_shared<MemoryInternetSettings>();
    // Filled before it is installed, so no reader can meet a provider that is still being changed.
    memory->set("ProxyServer", std::string("http=m:1"));
    // Odd rounds install the new provider and even rounds go back to the default. The last round
    // is 1999, which is odd, so the default has to be installed once more after the joins.
    install_internet_settings(i % 2 ? memory : nullptr);
  }
  // The readers loop until they see this flag, so it must be set before join or the test would
  // hang.
  stop = true;
  for (auto& t : readers) t.join();
  install_internet_settings(nullptr);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kq::platform
