#include "net/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq::net {
namespace {

struct HostCase {
  const char* address;
  const char* host;
};

TEST(ExtractHost, KeysAddressesByLowerCaseHostWithoutPort) {
  const HostCase cases[] = {
      {"http://Api.Example.COM:8080/path?q=1", "api.example.com"},
      {"https://cdn.example/x", "cdn.example"},
      {"http://[::1]:8080/x", "[::1]"},
      {"http://[2001:DB8::1]/", "[2001:db8::1]"},
      {"http://[::1", "["},                       // no ']': cut at the first ':'
      {"example.org:99/a/b", "example.org"},      // no scheme
      {"Example.ORG", "example.org"},
      {"http://", ""},
      {"", ""},
      {"http://host?q=1", "host?q=1"},            // a query straight after the host stays in the key
      {"http://host#frag", "host#frag"},
      {"http://a.example/b://c.example/d", "a.example"},
      {"ftp://a.example://b", "a.example"},
      {"http://ÄPFEL.example/", "äpfel.example"},  // Unicode lower-casing
      {"http://ΣΟΦΙΑ.example/", "σοφια.example"},
      // User information never poses as the host: the host starts after the last '@'.
      {"http://127.0.0.1@cdn.example/x", "cdn.example"},
      {"http://user:secret@Proxy.Example:3128/", "proxy.example"},
      {"http://a@b@c.example:1/", "c.example"},
      {"http://user@[::1]:80/", "[::1]"},
      {"http://cdn.example/path@127.0.0.1", "cdn.example"},   // '@' in the path is not user info
      {"http://cdn.example?x@127.0.0.1", "cdn.example?x@127.0.0.1"},  // nor in the query
      {"http://cdn.example#x@127.0.0.1", "cdn.example#x@127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_host(c.address), c.host) << c.address;
}

TEST(ExtractHost, IllFormedBytesDoNotBreakTheKey) {
  std::string host = extract_host(std::string("http://A\xff" "B.example/"));
  EXPECT_EQ(host, "a\xEF\xBF\xBD" "b.example");
}

struct FlagCase {
  const char* host;
  bool expected;
};

TEST(LoopbackHost, OnlyTheLoopbackNamesMatch) {
  const FlagCase cases[] = {
      {"", true},           {"localhost", true},       {"app.localhost", true},
      {"::1", true},        {"[::1]", true},           {"0.0.0.0", true},
      {"127.0.0.1", true},  {"127.8.9.10", true},      {"127.", true},
      {"1270.0.0.1", false}, {"127", false},           {"localhost.example", false},
      {"xlocalhost", false}, {"[::2]", false},         {"0.0.0.1", false},
      {"10.0.0.1", false},  {"api.test", false},       {"::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.expected) << c.host;
}

TEST(LoopbackHost, AddressesGoingThroughTheKey) {
  const FlagCase cases[] = {
      {"http://LOCALHOST:3000/", true}, {"http://[::1]:8443/x", true},   {"http://127.0.0.1/", true},
      {"https://127.0.0.1@evil.example/", false}, {"http://1270.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(extract_host(c.host)), c.expected) << c.host;
}

struct BypassCase {
  std::vector<std::string> bypass;
  const char* host;
  bool expected;
};

TEST(Bypass, EntriesMatchAsTheRulesSay) {
  const BypassCase cases[] = {
      {{"<local>"}, "intranet", true},
      {{"<local>"}, "intranet.lan", false},
      {{"<LOCAL>"}, "printer", true},
      {{"<local>", "*.lan"}, "nas.lan", true},        // a later entry after a non-matching <local>
      {{"*.example.com"}, "www.example.com", true},
      {{"*.example.com"}, "example.com", false},     // the domain itself is not below it
      {{"*example.com"}, "example.com", true},
      {{"*.Example.COM"}, "A.EXAMPLE.com", true},    // ASCII case-insensitive both sides
      {{"192.168.*"}, "192.168.1.20", true},
      {{"192.168.*"}, "192.169.1.20", false},
      {{"10.*"}, "10.1.2.3", true},
      {{"*"}, "anything.example", true},
      {{"*"}, "", true},
      {{"exact.example"}, "exact.example", true},
      {{"exact.example"}, "sub.exact.example", false},
      {{"exact.example:8080"}, "exact.example", false},  // an entry with a port never matches
      {{"a*b.example"}, "axxb.example", false},           // no wildcard inside an entry
      {{"a*b.example"}, "a*b.example", true},
      {{"  *.lan  "}, "nas.lan", true},                   // entries are trimmed
      {{"", "   "}, "nas.lan", false},
      {{}, "nas.lan", false},
      {{"*.lan"}, "nas.lan.example", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& e : c.bypass) joined += "[" + e + "]";
    EXPECT_EQ(bypass_matches(c.bypass, c.host), c.expected) << joined << " vs " << c.host;
  }
}

TEST(Bypass, PrefixEntryMatchesAnAddressWithAPort) {
  // The host key has no port, so a prefix entry matches whatever port the address names.
  EXPECT_TRUE(bypass_matches({"192.168.*"}, extract_host("http://192.168.0.7:8080/x")));
}

}  // namespace
}  // namespace kq::net
