/*
 * Runs the curl command line against a loopback server holding a generated TLS identity. Each test
 * makes an identity, builds a server from it and hands curl the CA file, so curl's exit code tells
 * whether verification passed. Other tests cover the life of the CA folder, refused names, a
 * tunnel through a proxy and a client that gives up mid-body. The identity must outlive the curl
 * runs, since its CA file goes with its last copy.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/proxy.h"
#include "fakes/server.h"
#include "fakes/test_tools.h"

namespace kq::fakes {
namespace {

using testing::curl;

TEST(FakeTls, GeneratedCaVerifiesTheServerForItsNames) {
  auto id = TlsIdentity::create({"api.test", "10.1.2.3"});
  ASSERT_TRUE(id.ok()) << id.message();
  EXPECT_TRUE(std::filesystem::exists(id->ca_file()));
  Server s(*id);
  s.on("/t", Answer::ok("secret").gzip().chunks(3));
  EXPECT_TRUE(s.tls());
  std::string port = std::to_string(s.port());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"--cacert", id->ca_file(), s.url("/t")}, 0},
      {{"--cacert", id->ca_file(), s.url_for_host("localhost", "/t")}, 0},
      {{"--cacert", id->ca_file(), "--resolve", "api.test:" + port + ":127.0.0.1", s.url_for_host("api.test", "/t")}, 0},
      // A name outside the certificate, and no CA at all: verification fails (60).
      {{"--cacert", id->ca_file(), "--resolve", "other.test:" + port + ":127.0.0.1",
        s.url_for_host("other.test", "/t")}, 60},
      {{"--capath", "/nonexistent", "--cacert", "/dev/null", s.url("/t")}, 77},
      {{s.url("/t")}, 60},
  };
  for (auto& c : cases) {
    auto args = c.args;
    // Makes curl undo the gzip coding; without it the output would be compressed bytes, not
    // "secret".
    args.insert(args.begin(), "--compressed");
    auto run = curl(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << args.back();
    if (c.exit_code == 0) {
      EXPECT_EQ(run.out, "secret") << args.back();
    }
  }
  // Three cases pass verification. The others fail during TLS setup, before a request is sent.
  EXPECT_EQ(s.hits("/t"), 3u);
}

TEST(FakeTls, CaFolderGoesWithTheLastCopy) {
  std::string file;
  {
    auto id = TlsIdentity::create();
    ASSERT_TRUE(id.ok());
    TlsIdentity copy = *id;
    file = copy.ca_file();
    EXPECT_NE(copy.ca_pem().find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(copy.key_pem().find("PRIVATE KEY"), std::string::npos);
  }
  // The path was copied out as a string, so it can be checked after both handles are gone.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path()));
}

TEST(FakeTls, RefusesNamesThatWouldBreakTheCertificate) {
  for (const char* bad : {"", "a,b.test", "x:y"}) EXPECT_FALSE(TlsIdentity::create({bad}).ok()) << bad;
}

TEST(FakeTls, ConnectTunnelCarriesTls) {
  auto id = TlsIdentity::create({"api.test"});
  ASSERT_TRUE(id.ok());
  Server s(*id);
  s.on("/t", Answer::ok("tls via proxy"));
  Proxy proxy;
  // The proxy maps the name to the server's port, so the URL can keep the default 443.
  proxy.pin("api.test", s.port());
  auto run = curl({"-x", proxy.url(), "--cacert", id->ca_file(), "https://api.test/t"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "tls via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "api.test:443");
}

TEST(FakeTls, StallAndClientAbortOverTls) {
  auto id = TlsIdentity::create();
  ASSERT_TRUE(id.ok());
  Server s(*id);
  s.on("/stall", Answer::ok(std::string(50, 'x')).stall(5));
  auto run = curl({"--max-time", "1", "--cacert", id->ca_file(), s.url("/stall")});
  EXPECT_EQ(run.exit_code, 28);
  // The five bytes sent before the stall are still printed, although curl ends with its time-out
  // code 28.
  EXPECT_EQ(run.out, "xxxxx");
  EXPECT_TRUE(s.wait_for_client_aborts(1, std::chrono::seconds(10)));
  EXPECT_TRUE(s.wait_for_connections_open(0, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kq::fakes
