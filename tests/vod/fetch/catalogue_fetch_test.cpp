/*
 * Runs fetch_catalogue against loopback servers and checks the reply or the failure text that
 * comes back. ProxySettings decides the routes for the length of a test: off leaves the direct
 * client alone, on puts the proxy in front of it. The servers, their hit counts, the proxy
 * settings and the route remembered for a host all outlive a single test. Counts are therefore
 * mostly compared with a value read just before, and tests of the proxy route use host names of
 * their own. The fixture starts the servers first, since the client tuning must be in place before
 * any client is built.
 */
#include "vod/fetch/catalogue_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fetch_origins.h"
#include "net/clients.h"
#include "platform/internet_settings.h"
#include "rt/runtime.h"

namespace kq::vod {
namespace {

using fakes::Answer;
using store::SourceFormat;
using testing::fetch_now;
using testing::fetch_origins;
using testing::origin_source;
using namespace std::chrono_literals;

// Global environments are torn down once, after the last test, so the run time that fetch_now
// shares between tests is not stopped in the middle.
class RtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { rt::shutdown(); }
};
// The variable exists for its initialiser, which registers the environment before the tests are
// run. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kRtEnv = ::testing::AddGlobalTestEnvironment(new RtEnvironment);

const std::string kJson = R"({"code":1,"msg":"数据列表","page":1,"list":[{"vod_id":1,"vod_name":"片"}]})";
const std::string kXml = R"(<?xml version="1.0" encoding="utf-8"?><rss><list page="1"><video><id>1</id></video></list></rss>)";
const std::string kPage = "<!DOCTYPE html><html><body>访问被拦截</body></html>";
const std::string kTooLarge(kReplyTooLarge);

// Folds success and failure into one text, so that a table needs a single column for what it
// expects.
std::string outcome(const Result<CatalogueReply>& r) {
  if (!r) return r.message();
  return r->kind == ReplyKind::json ? "json" : "xml";
}

// The process-wide proxy settings while the object lives: off, or the test kit's proxy.
class ProxySettings {
 public:
  // Both values are written before the settings are installed, so no reader sees the proxy
  // switched on without an address. The address is set in the off case too, which leaves
  // ProxyEnable as the one difference between the two.
  explicit ProxySettings(bool on) : settings_(std::make_shared<platform::MemoryInternetSettings>()) {
    settings_->set("ProxyEnable", std::uint32_t{on ? 1u : 0u});
    settings_->set("ProxyServer", "127.0.0.1:" + std::to_string(fetch_origins().proxy.port()));
    platform::install_internet_settings(settings_);
  }
  // Besides the settings this resets answer_all, so that a 500 or 502 scripted by one test does
  // not answer for the proxy in the next.
  ~ProxySettings() {
    platform::install_internet_settings(nullptr);
    fetch_origins().proxy.answer_all(std::nullopt);
  }

 private:
  std::shared_ptr<platform::MemoryInternetSettings> settings_;
};

class FetchCatalogue : public ::testing::Test {
 protected:
  void SetUp() override { fetch_origins(); }  // the client tuning before the first client
  fakes::Server& origin() { return fetch_origins().origin; }
  fakes::Proxy& proxy() { return fetch_origins().proxy; }
  // The api uses the origin's own address and not one of the pinned host names. Tests that need a
  // separate remembered route go through origin_source instead.
  store::Source loopback(const std::string& target, SourceFormat format = SourceFormat::auto_) {
    store::Source s;
    s.name = "loopback";
    s.api = origin().url(target);
    s.format = format;
    return s;
  }
};

// want_body is compared only when a reply came back, so failing cases leave it empty.
struct AnswerCase {
  const char* name;
  Answer answer;
  SourceFormat format;
  std::string want;  // "json"/"xml" or the failure text
  std::string want_body = {};
};

TEST_F(FetchCatalogue, ClassifiesWhatTheCollectionApiAnswers) {
  ProxySettings off(false);
  // The redirect case below leads here, so the target must be scripted before the loop reaches
  // that case.
  origin().on("/moved-to", Answer::json(kJson));
  // A 500 with a good JSON body still fails, so the status is judged before the content. The
  // byte-order mark case loses its three mark bytes and keeps the space after them. In the last
  // case the body is just "{}" and only the Content-Length header is one over the limit, so the
  // refusal must come from the announced length and not from counting bytes.
  const AnswerCase cases[] = {
      {"json", Answer::json(kJson), SourceFormat::auto_, "json", kJson},
      {"xml", Answer::ok(kXml, "text/xml"), SourceFormat::xml, "xml", kXml},
      {"gzip json", Answer::json(kJson).gzip(), SourceFormat::json, "json", kJson},
      {"br xml", Answer::ok(kXml, "application/xml").br(), SourceFormat::auto_, "xml", kXml},
      {"chunked json", Answer::json(kJson).chunks(7), SourceFormat::auto_, "json", kJson},
      {"byte-order mark", Answer::json("\xEF\xBB\xBF {}"), SourceFormat::json, "json", " {}"},
      {"followed redirect", Answer::redirect(302, "/moved-to"), SourceFormat::auto_, "json", kJson},
      {"html block page", Answer::ok(kPage, "text/html"), SourceFormat::auto_, std::string(kWebPageReply)},
      {"empty body", Answer::ok(""), SourceFormat::auto_, std::string(kEmptyReply)},
      {"204", Answer::with_status(204), SourceFormat::auto_, std::string(kEmptyReply)},
      {"search-disabled notice", Answer::ok("暂不支持搜索\n"), SourceFormat::auto_, std::string(kSearchUnsupported)},
      {"404", Answer::with_status(404, "not here"), SourceFormat::auto_, "HTTP 404"},
      {"500 with a json body", Answer::with_status(500, kJson), SourceFormat::auto_, "HTTP 500"},
      {"301 without a location", Answer::with_status(301), SourceFormat::auto_, "HTTP 301"},
      {"other format", Answer::json(kJson), SourceFormat::xml, "已选 XML，实际返回 JSON，请检查地址或改为自动识别"},
      {"body cut off", Answer::json(kJson).reset_after_head(5), SourceFormat::auto_, std::string(kReadFailed)},
      {"announced length over the limit",
       Answer::json("{}").header("Content-Length", std::to_string(kCatalogueBodyLimit + 1)), SourceFormat::auto_,
       kTooLarge},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path for each case keeps an answer scripted for one from being served to another.
    const std::string path = "/case" + std::to_string(n++);
    origin().on(path, c.answer);
    Result<CatalogueReply> r = fetch_now(loopback(path, c.format));
    EXPECT_EQ(outcome(r), c.want) << c.name;
    if (r) {
      EXPECT_EQ(r->body, c.want_body) << c.name;
    }
  }
}

// The stored query is ac=x&key=k#f. Its ac gives way to the one being sent, key stays in front,
// at=json is added because JSON is configured on a /provide/vod/ path, and the fragment is
// dropped. In the keyword the space becomes %20, not "+", and the two characters become three
// escaped bytes each.
TEST_F(FetchCatalogue, SendsOneGetWithTheBrowserAgentAndTheBuiltQuery) {
  ProxySettings off(false);
  origin().on("/provide/vod/", Answer::json(kJson));
  const std::size_t before = origin().hits("/provide/vod/");
  ASSERT_TRUE(fetch_now(loopback("/provide/vod/?ac=x&key=k#f", SourceFormat::json),
                        {{"ac", "videolist"}, {"wd", "中 文"}})
                  .ok());
  // Checked before back() is used: without a new hit the last recorded request would belong to
  // something else.
  ASSERT_EQ(origin().hits("/provide/vod/"), before + 1);
  const fakes::Request req = origin().requests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "key=k&at=json&ac=videolist&wd=%E4%B8%AD%20%E6%96%87");
  EXPECT_EQ(req.header("User-Agent"), std::string(net::BROWSER_USER_AGENT));
  EXPECT_EQ(req.header("Accept-Encoding"), "gzip,br");
}

TEST_F(FetchCatalogue, RefusedAddressesSendNothing) {
  ProxySettings off(false);
  const std::size_t before = origin().total_hits();
  // Nothing is scripted for /x, so this fetch fails as well, but its request does reach the
  // origin. It is the one hit allowed for in the final count.
  EXPECT_EQ(fetch_now(loopback("/x")).ok(), false);
  store::Source ftp = loopback("/x");
  // The port is the origin's own, so a request sent in spite of the scheme would have a chance to
  // show up in its count.
  ftp.api = "ftp://127.0.0.1:" + std::to_string(origin().port()) + "/x";
  EXPECT_EQ(fetch_now(ftp).message(), kOnlyHttpAndHttps);
  ftp.api = "127.0.0.1/x";
  EXPECT_EQ(fetch_now(ftp).message(), kInvalidApiAddress);
  EXPECT_EQ(origin().total_hits(), before + 1) << "only the first, valid address was requested";
}

// The failure text may carry the client's own wording, but neither the host nor the port of the
// source. Both are searched for separately, since either could appear without the other.
TEST_F(FetchCatalogue, RefusedConnectionIsANetworkErrorWithoutTheAddress) {
  ProxySettings off(false);
  store::Source s = loopback("/x");
  const std::string port = std::to_string(fetch_origins().closed_port);
  s.api = "http://127.0.0.1:" + port + "/api.php";
  Result<CatalogueReply> r = fetch_now(s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.message().starts_with(kNetworkErrorPrefix)) << r.message();
  EXPECT_GT(r.message().size(), kNetworkErrorPrefix.size()) << "the client's own text follows";
  EXPECT_EQ(r.message().find(port), std::string::npos) << r.message();
  EXPECT_EQ(r.message().find("127.0.0.1"), std::string::npos) << r.message();
}

// Three ways to meet the limit: a stream with no announced length, a small compressed body that
// grows when decoded, and a body of exactly the limit. The 40 MiB bodies must stay larger than
// kCatalogueBodyLimit, or the first two cases prove nothing. The last one is "{" and limit - 1
// spaces, which still counts as JSON because the classification does not parse the whole text.
TEST_F(FetchCatalogue, BodiesStopAtTheDecodedLimit) {
  ProxySettings off(false);
  const std::size_t mib = std::size_t{1} << 20;
  // An endless body: chunked, no length, 40 MiB sent and then the transfer never ends.
  origin().on("/endless", Answer::json(std::string(40 * mib + 1, ' ')).chunks(64 * 1024).stall(40 * mib));
  // A small gzip stream that decodes to 40 MiB.
  origin().on("/bomb", Answer::json("{" + std::string(40 * mib, ' ') + "}").gzip());
  // Exactly at the limit is still read.
  origin().on("/full", Answer::json("{" + std::string(kCatalogueBodyLimit - 1, ' ')).chunks(256 * 1024));

  // Read before the fetch so that one more abort can be told apart from earlier ones. The server
  // may notice the closed connection only after the fetch has returned, hence the bounded wait.
  const std::size_t aborts = origin().client_aborts();
  EXPECT_EQ(fetch_now(loopback("/endless")).message(), kTooLarge);
  EXPECT_TRUE(origin().wait_for_client_aborts(aborts + 1, 10s)) << "the transfer was abandoned, not read to its end";
  EXPECT_EQ(fetch_now(loopback("/bomb")).message(), kTooLarge);

  Result<CatalogueReply> full = fetch_now(loopback("/full"));
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->body.size(), kCatalogueBodyLimit);
}

// Two routes: the proxy first, then the direct client.
TEST_F(FetchCatalogue, AFailedProxyRouteFallsBackToTheDirectRouteWhichIsRemembered) {
  ProxySettings on(true);
  origin().on("/r500", Answer::json(kJson));
  proxy().answer_all(500);
  Result<CatalogueReply> r = fetch_now(origin_source("first500.test", "/r500"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->body, kJson);
  // The direct route is remembered for the host: the next request does not start with the proxy.
  const std::size_t proxy_hits = proxy().hits();
  // The proxy is still set to answer 500, so an unchanged hit count shows that this request went
  // straight to the origin.
  ASSERT_TRUE(fetch_now(origin_source("first500.test", "/r500")).ok());
  EXPECT_EQ(proxy().hits(), proxy_hits);
}

TEST_F(FetchCatalogue, AClassificationFailureOnOneRouteLetsTheNextTry) {
  ProxySettings on(true);
  // The handler stays registered with the origin after the test has ended, so it shares ownership
  // of the counter instead of referring to a local. It is atomic because the server may call the
  // handler from another thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  origin().on("/blocked-once", [calls](const fakes::Request&) {
    return calls->fetch_add(1) == 0 ? Answer::ok(kPage, "text/html") : Answer::ok(kXml, "text/xml");
  });
  Result<CatalogueReply> r = fetch_now(origin_source("firsthtml.test", "/blocked-once"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->kind, ReplyKind::xml);
  // One call for each route: the first came through the proxy and got the web page, the second
  // came directly and got the XML.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_GE(proxy().hits(), 1u);
}

// The notice is a final answer from the site, so asking again by another route is pointless. It
// differs from the web page case above, where the next route does get its turn.
TEST_F(FetchCatalogue, SearchDisabledEndsTheRouteLoopAtOnce) {
  ProxySettings on(true);
  origin().on("/nosearch", Answer::ok("暂不支持搜索"));
  const std::size_t before = origin().hits("/nosearch");
  EXPECT_EQ(fetch_now(origin_source("search.test", "/nosearch")).message(), kSearchUnsupported);
  EXPECT_EQ(origin().hits("/nosearch"), before + 1) << "the direct route was never asked";
  // Nothing was remembered: the next request again starts with the proxy.
  const std::size_t proxy_hits = proxy().hits();
  EXPECT_EQ(fetch_now(origin_source("search.test", "/nosearch")).message(), kSearchUnsupported);
  EXPECT_EQ(proxy().hits(), proxy_hits + 1);

  // After a failed first route the notice stands alone.
  proxy().answer_all(502);
  // The proxy's "HTTP 502" is dropped here, unlike in the next test, where failures are joined:
  // once a route reports disabled search, that text is the whole message.
  EXPECT_EQ(fetch_now(origin_source("search2.test", "/nosearch")).message(), kSearchUnsupported);
}

TEST_F(FetchCatalogue, EveryRouteFailingJoinsTheTextsInRouteOrder) {
  ProxySettings on(true);
  origin().on("/always-xml", Answer::ok(kXml, "text/xml"));
  const std::string mismatch = "已选 JSON，实际返回 XML，请检查地址或改为自动识别";
  // Both routes reach the same origin and get the same XML, so the same text appears twice. Equal
  // texts are not merged.
  EXPECT_EQ(fetch_now(origin_source("mismatch.test", "/always-xml", SourceFormat::json)).message(),
            mismatch + "；" + mismatch);

  proxy().answer_all(502);
  Result<CatalogueReply> r = fetch_now(origin_source("dead.test", "/api.php"));
  ASSERT_FALSE(r.ok());
  // The proxy comes first with its 502. The direct route then tries the closed port that dead.test
  // is pinned to and adds a network error, whose remaining wording belongs to the client and is
  // checked only for being present.
  const std::string want_start = "HTTP 502；" + std::string(kNetworkErrorPrefix);
  EXPECT_TRUE(r.message().starts_with(want_start)) << r.message();
  EXPECT_GT(r.message().size(), want_start.size());
}

}  // namespace
}  // namespace kq::vod
