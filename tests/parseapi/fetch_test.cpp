// parse_api_get: routes, statuses, body limits and body failures, against loopback servers and the
// loopback proxy of the test kit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/proxy.h"
#include "fakes/server.h"
#include "live_kit.h"
#include "net/route_memory.h"
#include "net/routes.h"
#include "parseapi/parseapi.h"
#include "rt/task.h"

namespace kq::parseapi {
namespace {

using fakes::Answer;
using std::chrono::milliseconds;

// Half a second, well under the 5000 ms delays of the fakes, so a case that must time out does so
// quickly and never sees the late answer.
const milliseconds kShortLimit{500};

// Flattens two layers into one string: the outer result is the task's, the inner one the
// request's. The "body " prefix keeps a body apart from a failure text, so an empty 204 reads as
// "body " and a server sending "HTTP 404" as its body could not pass for a failure.
std::string get(const std::string& url, std::size_t limit = kReplyLimit, milliseconds time_limit = milliseconds(6000)) {
  auto r = rt::block_on(parse_api_get(url, limit, time_limit));
  if (!r) return "task: " + r.message();
  return r->ok() ? "body " + r->value() : r->message();
}

class ParseGet : public ::testing::Test {
 protected:
  // The kit is one object for the whole process, so routes and recorded requests of the previous
  // test are dropped here; otherwise the exact hit counts below would include them.
  void SetUp() override {
    kit_ = &testing::live_kit();
    api().clear_routes();
    api().clear_record();
  }
  fakes::Server& api() { return kit_->api; }

  testing::LiveKit* kit_ = nullptr;
  // Lives as long as the test. Tests on this fixture leave the proxy off and so have the direct
  // route only; ParseRoutes turns it on through this same member.
  testing::ScopedSettings settings_;
};

// A valid reply padded with blanks to exactly `size` bytes.
std::string reply_of_size(std::size_t size) {
  // The JSON is 38 bytes long and `size` must not be below that, since the subtraction is unsigned
  // and would wrap. Blanks after the object are legal JSON, and the address ends in .mp4, so a
  // padded reply resolves without a playlist request.
  std::string body = R"({"code":200,"url":"https://cdn/x.mp4"})";
  body.append(size - body.size(), ' ');
  return body;
}

// The limit counts decoded bytes: the gzip of a padded reply is tiny on the wire, yet one byte
// over the limit after unpacking is refused. The cases go through resolve_with_parse_api instead
// of get(), so a reply exactly at the limit must also arrive whole enough to parse.
TEST_F(ParseGet, ReplyLimitIsInclusiveWhateverTheFraming) {
  struct Case {
    std::string name;
    Answer answer;
    std::string outcome;  // "ok" or the failure text
  };
  const std::string at_limit = reply_of_size(kReplyLimit);
  const std::string over = reply_of_size(kReplyLimit + 1);
  const std::vector<Case> cases = {
      {"length at limit", Answer::json(at_limit), "ok"},
      {"chunked at limit", Answer::json(at_limit).chunks(4096), "ok"},
      {"gzip at limit", Answer::json(at_limit).gzip(), "ok"},
      {"length over", Answer::json(over), kTooLarge},
      {"chunked over", Answer::json(over).chunks(4096), kTooLarge},
      {"one big chunk over", Answer::json(over).chunks(over.size()), kTooLarge},
      {"gzip over, small on the wire", Answer::json(over).gzip(), kTooLarge},
      {"brotli endless-looking", Answer::json(std::string(8u << 20, ' ')).br(), kTooLarge},
  };
  for (const Case& c : cases) {
    // The path is registered anew in each round; the loop relies on the latest answer replacing
    // the one before.
    api().on("/size", c.answer);
    store::ParseApi one{.name = "t", .template_ = api().url("/size?u={url}"), .enabled = true, .weight = 0};
    auto r = rt::block_on(resolve_with_parse_api(one, "https://v.test/1.m3u8"));
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->ok() ? "ok" : r->message(), c.outcome) << c.name;
  }
}

TEST_F(ParseGet, PlaylistLimitIsInclusive) {
  std::string playlist = "#EXTM3U\n#EXTINF:1,\na.ts\n";
  // Padding with line breaks keeps the playlist valid at any length, so only its size can decide.
  // The second route adds a single line break and is one byte over.
  std::string at_limit = playlist + std::string(kPlaylistLimit - playlist.size(), '\n');
  api().on("/at.m3u8", Answer::ok(at_limit).chunks(65536));
  api().on("/over.m3u8", Answer::ok(at_limit + "\n").chunks(65536));
  // The API replies themselves are a few dozen bytes, far from their own limit, so a kTooLarge
  // below can only come from the playlist request.
  api().on("/at", Answer::json(R"({"code":200,"url":")" + api().url("/at.m3u8") + "\"}"));
  api().on("/over", Answer::json(R"({"code":200,"url":")" + api().url("/over.m3u8") + "\"}"));
  store::ParseApi one{.name = "t", .template_ = api().url("/at?u={url}"), .enabled = true, .weight = 0};
  auto r = rt::block_on(resolve_with_parse_api(one, "https://v.test/1.m3u8"));
  ASSERT_TRUE(r && r->ok()) << (r ? r->message() : r.message());
  ASSERT_TRUE(r->value().manifest);
  EXPECT_EQ(r->value().manifest->size(), kPlaylistLimit);
  one.template_ = api().url("/over?u={url}");
  r = rt::block_on(resolve_with_parse_api(one, "https://v.test/1.m3u8"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ok() ? "ok" : r->message(), kTooLarge);
}

// Statuses below 400 hand over their body, 400 to 599 become "HTTP n" and the body is ignored,
// even one that reads like a success. Once the head has arrived, a failure is kReadFailed whatever
// its cause: the stalled body runs into the time limit and still isn't reported as
// kRequestTimedOut, which is kept for a head that never came.
TEST_F(ParseGet, StatusesAndBodyFailures) {
  struct Case {
    std::string name;
    Answer answer;
    milliseconds time_limit;
    std::string outcome;
  };
  const milliseconds normal{6000};
  // The UTF-16 case gives its length of 6 explicitly: built from the bare literal, the string
  // would end at the first zero byte and hold only three bytes.
  const std::vector<Case> cases = {
      {"200", Answer::json("{}"), normal, "body {}"},
      {"204 empty", Answer::with_status(204), normal, "body "},
      {"399", Answer::with_status(399, "three"), normal, "body three"},
      {"304 without location", Answer::with_status(304), normal, "body "},
      {"400", Answer::with_status(400, "{\"code\":200}"), normal, "HTTP 400"},
      {"404", Answer::with_status(404, "missing"), normal, "HTTP 404"},
      {"599", Answer::with_status(599, "x"), normal, "HTTP 599"},
      {"not utf-8", Answer::ok("{\"code\":200,\"msg\":\"\xFF\xFE\"}"), normal, kNotUtf8},
      {"utf-16 bom", Answer::ok(std::string("\xFF\xFE{\0}\0", 6)), normal, kNotUtf8},
      {"reset after the head", Answer::json(std::string(1000, ' ')).reset_after_head(10), normal, kReadFailed},
      {"stall in the body", Answer::json(std::string(1000, ' ')).stall(10), kShortLimit, kReadFailed},
      {"no head in time", Answer::json("{}").delay(milliseconds(5000)), kShortLimit, kRequestTimedOut},
      {"reset before the head", Answer::json("{}").reset_early(), normal, kRequestFailed},
  };
  for (const Case& c : cases) {
    api().on("/s", c.answer);
    EXPECT_EQ(get(api().url("/s"), kReplyLimit, c.time_limit), c.outcome) << c.name;
  }
}

TEST_F(ParseGet, FailuresBeforeAnyAnswer) {
  // A closed port refuses at once, so the normal limit does; a connect to the hanging port ends
  // only by the time limit, hence the short one.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(kit_->closed_port) + "/x"), kRequestFailed);
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(kit_->hanging_port) + "/x", kReplyLimit, kShortLimit),
            kRequestTimedOut);
}

TEST_F(ParseGet, RedirectsAreFollowedToTheAnswer) {
  api().on("/moved", Answer::redirect(302, "/here"));
  api().on("/here", Answer::json("{\"code\":200}"));
  // A redirect may not leave the web schemes: the file address fails as a request and the content
  // of the file is never returned.
  api().on("/elsewhere", Answer::redirect(301, "file:///etc/hostname"));
  EXPECT_EQ(get(api().url("/moved")), "body {\"code\":200}");
  EXPECT_EQ(get(api().url("/elsewhere")), kRequestFailed);
}

// ---- routes ------------------------------------------------------------------------------------

class ParseRoutes : public ParseGet {
 protected:
  // The base SetUp comes first because it sets kit_, which api() dereferences in the pinning loop.
  // Each routed name is pinned to the api origin, so a request gets the same answer through the
  // proxy as directly, and only the hit counts tell the routes apart.
  void SetUp() override {
    ParseGet::SetUp();
    testing::forget_remembered_routes();
    for (const auto& name : testing::routed_names()) proxy_.pin(name, api().port());
    settings_.proxy_on(proxy_.url());
  }
  fakes::Proxy proxy_;
};

// An error status is still an answer, so the direct route is not tried after it. One hit at the
// proxy and one at the api are the same request seen twice, and the remembered value true stands
// for the proxy route.
TEST_F(ParseRoutes, AnyAnswerOnTheProxyRouteEndsTheRouteList) {
  api().on("/missing", Answer::with_status(404, "no"));
  EXPECT_EQ(get(testing::routed_url("api404.test", "/missing")), "HTTP 404");
  EXPECT_EQ(proxy_.hits(), 1u);
  EXPECT_EQ(api().hits("/missing"), 1u);
  EXPECT_EQ(net::ROUTE_MEMORY().lookup("api404.test"), true);

  fakes::Proxy failing;
  failing.answer_all(502);  // the proxy's own answer counts as an answer of its route
  settings_.proxy_on(failing.url());
  EXPECT_EQ(get(testing::routed_url("api502.test", "/missing")), "HTTP 502");
  EXPECT_EQ(failing.hits(), 1u);
  // Still 1 from the first half: the 502 was final and no direct request followed it.
  EXPECT_EQ(api().hits("/missing"), 1u);
  EXPECT_EQ(net::ROUTE_MEMORY().lookup("api502.test"), true);
}

TEST_F(ParseRoutes, ProxyFailuresBeforeAnAnswerFallBackToDirect) {
  // The proxy sends stall.test to a server that never answers in time; the direct client reaches
  // the api origin.
  fakes::Server stalling;
  stalling.otherwise(Answer::json("{}").delay(milliseconds(5000)));
  proxy_.pin("stall.test", stalling.port());
  api().on("/ok", Answer::json("{\"code\":200}"));
  // The time limit has to hold for each route separately: the proxy attempt uses up its whole 500
  // ms and the direct one still gets its answer.
  EXPECT_EQ(get(testing::routed_url("stall.test", "/ok"), kReplyLimit, kShortLimit), "body {\"code\":200}");
  EXPECT_EQ(stalling.total_hits(), 1u);
  EXPECT_EQ(api().hits("/ok"), 1u);
  EXPECT_EQ(net::ROUTE_MEMORY().lookup("stall.test"), false);
  // The remembered direct route moves to the front but doesn't remove the other: both remain, so a
  // later failure can still fall back.
  const auto next = net::select_routes(testing::routed_url("stall.test", "/other"));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_FALSE(next[0].via_proxy);

  // Now the proxy fails at the connection instead of by time. The hit count of /ok goes on from
  // the first half, hence 2.
  proxy_.refuse_connections();
  EXPECT_EQ(get(testing::routed_url("refused.test", "/ok")), "body {\"code\":200}");
  EXPECT_EQ(api().hits("/ok"), 2u);
  EXPECT_EQ(net::ROUTE_MEMORY().lookup("refused.test"), false);
}

// With both routes failing, the text comes from the one tried last. Both names time out at the
// proxy first, so the different results can only stem from the direct attempt.
TEST_F(ParseRoutes, TheLastRouteFailureIsReported) {
  fakes::Server stalling;
  stalling.otherwise(Answer::json("{}").delay(milliseconds(5000)));
  proxy_.pin("lastfail.test", stalling.port());
  proxy_.pin("lasttime.test", stalling.port());
  // Proxy timed out, then direct refused.
  EXPECT_EQ(get(testing::closed_url("lastfail.test", "/x"), kReplyLimit, kShortLimit), kRequestFailed);
  // Proxy timed out, then the direct connect never completes.
  EXPECT_EQ(get(testing::hanging_url("lasttime.test", "/x"), kReplyLimit, kShortLimit), kRequestTimedOut);
  EXPECT_EQ(stalling.total_hits(), 2u);
  // Without an answer nothing is remembered: nullopt means no knowledge, unlike false, which would
  // mean that the direct route worked.
  EXPECT_EQ(net::ROUTE_MEMORY().lookup("lastfail.test"), std::nullopt);
  EXPECT_EQ(net::ROUTE_MEMORY().lookup("lasttime.test"), std::nullopt);
}

// The route is settled when the head arrives, before the body is read. A body over the limit
// therefore neither causes a second attempt nor keeps the proxy route from being remembered.
TEST_F(ParseRoutes, AnswerIsRememberedEvenWhenItsBodyFails) {
  api().on("/big", Answer::json(std::string(kReplyLimit + 1, ' ')).chunks(4096));
  // Makes sure the true found at the end was written by this request and not left by an earlier
  // one.
  ASSERT_EQ(net::ROUTE_MEMORY().lookup("memory.test"), std::nullopt);
  EXPECT_EQ(get(testing::routed_url("memory.test", "/big")), kTooLarge);
  EXPECT_EQ(proxy_.hits(), 1u);
  EXPECT_EQ(api().hits("/big"), 1u);  // not tried again directly
  EXPECT_EQ(net::ROUTE_MEMORY().lookup("memory.test"), true);
}

TEST_F(ParseRoutes, PlaylistGoesOverTheRoutesToo) {
  api().on("/hls", Answer::json(R"({"code":200,"url":")" + testing::routed_url("hls.test", "/p.m3u8") + "\"}"));
  api().on("/p.m3u8", Answer::ok("#EXTM3U\n#EXTINF:1,\na.ts\n"));
  store::ParseApi one{.name = "t", .template_ = api().url("/hls?u={url}"), .enabled = true, .weight = 0};
  auto r = rt::block_on(resolve_with_parse_api(one, "https://v.test/1.m3u8"));
  ASSERT_TRUE(r && r->ok()) << (r ? r->message() : r.message());
  EXPECT_EQ(r->value().manifest, "#EXTM3U\n#EXTINF:1,\na.ts\n");
  ASSERT_EQ(proxy_.hits(), 1u);  // the API is on a loopback address: direct; the playlist is not
  // A proxied plain http request carries the full address as its target, which shows which of the
  // two requests went through the proxy.
  EXPECT_EQ(proxy_.requests()[0].target, testing::routed_url("hls.test", "/p.m3u8"));
  // The playlist is requested after the API's reply, so the last request at the origin is the
  // playlist's.
  EXPECT_EQ(api().requests().back().header("User-Agent"), net::BROWSER_USER_AGENT);
}

}  // namespace
}  // namespace kq::parseapi
