/*
 * Runs curl and a raw client against the fake proxy, usually with a scripted origin server behind
 * it, and compares three views of the traffic: what the client got, what the proxy logged and what
 * the origin counted. A pin maps a host name to the origin's port, so made-up names work without
 * DNS. Requests reach the origin by absolute-form forwarding or through a CONNECT tunnel; unpinned
 * names, fixed answers and a closed listener must stop them earlier.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/proxy.h"
#include "fakes/server.h"
#include "fakes/test_tools.h"

namespace kq::fakes {
namespace {

using testing::curl;
using testing::RawClient;
using namespace std::chrono_literals;

TEST(FakeProxy, ForwardsAbsoluteFormToPinnedNames) {
  Server origin;
  origin.on("/x", Handler([](const Request& r) {
              return Answer::ok("host=" + r.header("Host").value_or("") +
                                " auth=" + r.header("Proxy-Authorization").value_or("none") + " " + r.target);
            }));
  Proxy proxy;
  proxy.pin("api.test", origin.port());
  // The pinned port wins over the one in the address.
  auto run = curl({"-x", proxy.url(), "-U", "user:pw", "http://API.test:1234/x?q=1"});
  EXPECT_EQ(run.exit_code, 0);
  // The lower-case pin matched API.test, yet Host keeps the client's spelling and port 1234. The
  // origin sees no proxy credentials, and the target is cut down to origin form.
  EXPECT_EQ(run.out, "host=API.test:1234 auth=none /x?q=1");
  // Literal loopback addresses keep their port.
  EXPECT_EQ(curl({"-x", proxy.url(), origin.url("/x")}).out,
            "host=127.0.0.1:" + std::to_string(origin.port()) + " auth=none /x");

  auto log = proxy.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "http://API.test:1234/x?q=1");
  EXPECT_EQ(log[0].proxy_authorization, "Basic dXNlcjpwdw==");
  EXPECT_EQ(log[1].proxy_authorization, std::nullopt);
  // A pattern without '?' matches the path, so /x?q=1 and /x both count.
  EXPECT_EQ(origin.hits("/x"), 2u);
}

TEST(FakeProxy, ForwardsBodiesAndStatuses) {
  Server origin;
  origin.on("/post", Handler([](const Request& r) { return Answer::with_status(201, r.method + ":" + r.body); }));
  origin.on("/gz", Answer::ok(std::string(5000, 'g')).gzip().chunks(700));
  Proxy proxy;
  proxy.pin("api.test", origin.port());
  EXPECT_EQ(curl({"-x", proxy.url(), "-w", "|%{http_code}", "--data-binary", "abc", "http://api.test/post"}).out,
            "POST:abc|201");
  EXPECT_EQ(curl({"-x", proxy.url(), "--compressed", "http://api.test/gz"}).out, std::string(5000, 'g'));
}

TEST(FakeProxy, TunnelsConnect) {
  Server origin;
  origin.on("/t", Answer::ok("through the tunnel"));
  Proxy proxy;
  proxy.pin("api.test", origin.port());
  // -p makes curl open a CONNECT tunnel even for a plain http URL; without it the request would go
  // out in absolute form.
  auto run = curl({"-p", "-x", proxy.url(), "-U", "a:b", "http://api.test:80/t"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "through the tunnel");
  auto log = proxy.requests();
  // The GET sent inside the tunnel adds no entry to the proxy's log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].target, "api.test:80");
  EXPECT_EQ(log[0].proxy_authorization, "Basic YTpi");
  // Inside the tunnel the origin sees an origin-form request.
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].target, "/t");
}

TEST(FakeProxy, UnpinnedNamesAndFixedAnswersNeverReachTheOrigin) {
  Server origin;
  origin.on("/x", Answer::ok("origin"));
  Proxy proxy;
  struct Case {
    std::vector<std::string> args;
    std::string expect_code;
  } cases[] = {
      {{"http://unpinned.test/x"}, "502"},
      {{"-p", "http://unpinned.test/x"}, "502"},  // CONNECT refused: curl reports the proxy's code
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"-x", proxy.url(), "-o", "/dev/null", "-w", "%{http_code}|%{http_connect}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = curl(args).out;
    // The plain request reports the 502 in http_code, the refused tunnel in http_connect, so the
    // whole output is searched.
    EXPECT_NE(out.find(c.expect_code), std::string::npos) << out;
  }
  proxy.pin("api.test", origin.port());
  // The fixed answer wins over the pin just made; nullopt below brings forwarding back.
  proxy.answer_all(407);
  EXPECT_EQ(curl({"-x", proxy.url(), "-o", "/dev/null", "-w", "%{http_code}", "http://api.test/x"}).out, "407");
  proxy.answer_all(std::nullopt);
  EXPECT_EQ(curl({"-x", proxy.url(), "http://api.test/x"}).out, "origin");
  EXPECT_EQ(origin.hits("/x"), 1u);
  // Two unpinned requests, the 407 and the forwarded one make 4, while the origin saw just the
  // last.
  EXPECT_EQ(proxy.hits(), 4u);
  EXPECT_TRUE(proxy.wait_for_hits(4, 1s));
  EXPECT_FALSE(proxy.wait_for_hits(5, 20ms));
}

// The kit's curl runs must reach the fakes directly whatever proxy the environment names, and go
// through a proxy only when told with -x.
TEST(FakeProxy, EnvironmentProxiesNeverCaptureTheKitsCurl) {
  Server origin;
  origin.on("/x", Answer::ok("origin"));
  Proxy env_proxy;
  env_proxy.answer_all(502);
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // Child processes inherit these variables, so they must be set before curl starts and removed
  // before later tests run.
  for (const char* name : names) ::setenv(name, env_proxy.url().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  const std::string direct = curl({origin.url("/x")}).out;
  Proxy explicit_proxy;
  const std::string through = curl({"-x", explicit_proxy.url(), origin.url("/x")}).out;
  for (const char* name : names) ::unsetenv(name);
  ::unsetenv("no_proxy");
  EXPECT_EQ(direct, "origin");
  EXPECT_EQ(through, "origin");
  EXPECT_EQ(env_proxy.hits(), 0u);
  EXPECT_EQ(explicit_proxy.hits(), 1u);
}

TEST(FakeProxy, RefusingClosesTheListener) {
  Proxy proxy;
  {
    RawClient before(proxy.port());
    // Shows that the port accepted connections beforehand, so the failure below comes from
    // refuse_connections().
    EXPECT_TRUE(before.connected());
  }
  proxy.refuse_connections();
  RawClient after(proxy.port());
  EXPECT_FALSE(after.connected());
  EXPECT_EQ(curl({"-x", proxy.url(), "http://api.test/x"}).exit_code, 7);  // could not connect
}

}  // namespace
}  // namespace kq::fakes
