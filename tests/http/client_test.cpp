// The HTTP engine against the loopback fakes: headers, decoding, redirects, schemes, time-outs, limits,
// stopping, proxies, TLS and failure texts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "fakes/hanging_listener.h"
#include "fakes/proxy.h"
#include "fakes/server.h"
#include "fakes/tls.h"
#include "http/http.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using kq::fakes::Answer;
using kq::fakes::Server;
using namespace kq::http;
using namespace std::chrono_literals;

// Deadline for waiting on the fakes' record; never an assertion on speed.
constexpr auto kWait = std::chrono::milliseconds(10000);

// GoogleTest runs this TearDown after the last test, so the runtime shared by the tests is stopped
// once, not between tests.
class RtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { kq::rt::shutdown(); }
};
// Initialising this constant registers the environment before the tests start. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto* const kRtEnv = ::testing::AddGlobalTestEnvironment(new RtEnvironment);

// Gives exactly n bytes that are the same on each run. The numbers go 0, 7919, 5831 and so on, and
// do not repeat for 10007 lines, so a lost or swapped chunk changes the text.
std::string pattern_body(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 10007) + "\n";
  s.resize(n);
  return s;
}

// GoogleTest builds a new fixture for each test, so each has its own engine and server, and
// shutting an engine down in one test does not reach the next.
class HttpTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> make(ClientConfig config = {}) {
    auto c = Client::create(engine_, std::move(config));
    // A non-fatal check, because the ASSERT macros cannot be used in a function that returns a
    // value. The caller then gets a null pointer.
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.message());
    return c.ok() ? *c : nullptr;
  }

  Outcome fetch(const std::shared_ptr<Client>& client, Request req) {
    auto r = kq::rt::block_on(client->fetch(std::move(req)));
    // Two layers can fail: the task itself and the request inside it. A failed task is turned into
    // a transport failure, so tests have a single Outcome to look at.
    if (!r.ok()) return Failure{FailureKind::kTransport, false, "task failed: " + r.message(), std::nullopt};
    return std::move(*r);
  }

  Outcome get(const std::shared_ptr<Client>& client, std::string url) {
    return fetch(client, Request{.url = std::move(url)});
  }

  // Members are destroyed in reverse order, so the server goes before the engine.
  Engine engine_;
  Server server_;
};

TEST_F(HttpTest, DefaultHeadersAndCallerReplacements) {
  server_.on("/h", Answer::ok("x"));
  auto client = make();
  struct Case {
    std::vector<Header> headers;
    std::string accept, accept_encoding;
    std::optional<std::string> user_agent;
  };
  // The lower-case "accept" checks that a caller's header replaces the default whatever its case.
  // With no User-Agent from the caller, none is expected on the wire.
  const Case cases[] = {
      {{}, "*/*", "gzip,br", std::nullopt},
      {{{"accept", "text/html"}}, "text/html", "gzip,br", std::nullopt},
      {{{"Accept-Encoding", "identity"}}, "*/*", "identity", std::nullopt},
      {{{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}}, "*/*", "gzip,br",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"},
  };
  for (const Case& c : cases) {
    // Empties the record so that each case finds its own request at index 0.
    server_.clear_record();
    Outcome out = fetch(client, Request{.url = server_.url("/h"), .headers = c.headers});
    ASSERT_TRUE(out) << out.failure().text;
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Counts the lines themselves, because a default sent next to the caller's value could go
    // unnoticed when just one value is looked up.
    std::size_t accepts = 0;
    for (auto& [name, value] : reqs[0].headers) accepts += (name == "Accept" || name == "accept");
    EXPECT_EQ(accepts, 1u);
    EXPECT_EQ(reqs[0].header("Accept"), c.accept);
    EXPECT_EQ(reqs[0].header("Accept-Encoding"), c.accept_encoding);
    EXPECT_EQ(reqs[0].header("User-Agent"), c.user_agent);
  }
}

TEST_F(HttpTest, EncodedBodiesAreDecodedAndLoseTheirLength) {
  const std::string body = pattern_body(200000);
  server_.on("/plain", Answer::ok(body));
  server_.on("/gz", Answer::ok(body).gzip());
  server_.on("/br", Answer::ok(body).br());
  server_.on("/gz-chunked", Answer::ok(body).gzip().chunks(4096));
  auto client = make();
  struct Case {
    const char* path;
    bool length_known;
  };
  // A declared length counts the encoded bytes, so it would be wrong for the decoded body and is
  // expected to be absent. Only the plain answer keeps it.
  for (const Case& c : {Case{"/plain", true}, Case{"/gz", false}, Case{"/br", false}, Case{"/gz-chunked", false}}) {
    Outcome out = get(client, server_.url(c.path));
    ASSERT_TRUE(out) << c.path << ": " << out.failure().text;
    EXPECT_EQ(out->status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 200000 bytes.
    EXPECT_TRUE(out->body == body) << c.path << " body of " << out->body.size() << " bytes";
    EXPECT_EQ(out->content_length.has_value(), c.length_known) << c.path;
    if (c.length_known) {
      EXPECT_EQ(*out->content_length, body.size());
    }
    EXPECT_EQ(out->content_type, "text/plain");
  }
}

// The three hops mix a relative path, an absolute URL and a path with a query, so the client must
// resolve each Location against the address that sent it.
TEST_F(HttpTest, RedirectChainIsFollowedToItsEnd) {
  server_.on("/r1", Answer::redirect(302, "/r2"));
  server_.on("/r2", Answer::redirect(301, server_.url("/r3")));
  server_.on("/r3", Answer::redirect(307, "/final?x=1"));
  server_.on("/final", Answer::ok("done").header("X-Final", "yes"));
  Outcome out = get(make(), server_.url("/r1"));
  ASSERT_TRUE(out) << out.failure().text;
  EXPECT_EQ(out->body, "done");
  // The query from the last redirect must survive in the reported address.
  EXPECT_EQ(out->final_url, server_.url("/final?x=1"));
  EXPECT_EQ(out->header("x-final"), "yes");
  EXPECT_EQ(out->header("Location"), std::nullopt);  // the headers of the last answer only
}

TEST_F(HttpTest, RedirectsOutsideHttpAndLongChainsFail) {
  // Starting at /loop0 takes 12 redirects to reach /loop12, while /ten takes 10. The pair brackets
  // the limit: ten must pass and twelve must fail.
  for (int i = 0; i < 12; ++i)
    server_.on("/loop" + std::to_string(i), Answer::redirect(302, "/loop" + std::to_string(i + 1)));
  server_.on("/loop12", Answer::ok("end"));
  server_.on("/to-file", Answer::redirect(302, "file:///etc/hostname"));
  // Points at a port that really listens, so a refused connection cannot be mistaken for the
  // scheme check.
  server_.on("/to-ftp", Answer::redirect(302, "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x"));
  server_.on("/ten", Answer::redirect(302, "/loop3"));  // ten redirects: /ten, /loop3 .. /loop11
  struct Case {
    const char* path;
    std::optional<FailureKind> kind;
  };
  auto client = make();
  for (const Case& c : {Case{"/to-file", FailureKind::kRefusedScheme}, Case{"/to-ftp", FailureKind::kRefusedScheme},
                        Case{"/loop0", FailureKind::kTransport}, Case{"/ten", std::nullopt}}) {
    Outcome out = get(client, server_.url(c.path));
    // An empty kind marks the case that must succeed.
    if (!c.kind) {
      EXPECT_TRUE(out) << c.path << ": " << out.failure().text;
      continue;
    }
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.failure().kind, *c.kind) << c.path << ": " << out.failure().text;
  }
}

TEST_F(HttpTest, OtherSchemesAndBadRequestsAreRefusedBeforeAnyIo) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    std::vector<Header> headers;
    FailureKind kind;
  };
  // The refused schemes use the live server's port where they have one, so an attempt to connect
  // would show in its count. The line break in the X-Injected value would otherwise start a second
  // header.
  const Case cases[] = {
      {"file:///etc/hostname", {}, FailureKind::kRefusedScheme},
      {"gopher://127.0.0.1:" + port + "/1", {}, FailureKind::kRefusedScheme},
      {"ftp://127.0.0.1:" + port + "/", {}, FailureKind::kRefusedScheme},
      {"dict://127.0.0.1:" + port + "/d", {}, FailureKind::kRefusedScheme},
      {"not an address", {}, FailureKind::kBadRequest},
      {"http://", {}, FailureKind::kBadRequest},
      {server_.url("/x"), {{"X-Injected", "a\r\nEvil: 1"}}, FailureKind::kBadRequest},
      {server_.url("/x"), {{"Bad Name", "v"}}, FailureKind::kBadRequest},
  };
  auto client = make();
  for (const Case& c : cases) {
    Outcome out = fetch(client, Request{.url = c.url, .headers = c.headers});
    ASSERT_FALSE(out) << c.url;
    EXPECT_EQ(out.failure().kind, c.kind) << c.url;
  }
  // Checked after the whole loop: none of the eight cases may open a connection, not even the two
  // with a valid address and a bad header.
  EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST_F(HttpTest, ConnectTimeOutAndRequestTimeOutAreToldApart) {
  auto hanging = kq::fakes::HangingListener::create();
  ASSERT_TRUE(hanging.ok()) << hanging.message();
  server_.on("/late", Answer::ok("late").delay(30s));
  // Each client has one short limit and one much longer, so it is clear which of the two ran out.
  auto quick_connect = make({.connect_timeout = 300ms, .request_timeout = 8s});
  auto quick_request = make({.connect_timeout = 3s, .request_timeout = 300ms});

  // The listener leaves the connection attempt hanging, so the 300 ms connect limit ends this one
  // well before the 8 s request limit.
  Outcome c = get(quick_connect, hanging->url("/"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.failure().connect_timeout()) << c.failure().text;
  EXPECT_FALSE(c.failure().request_timeout());

  // Here the connection succeeds at once and the answer is held back for 30 s, so the request
  // limit is the one that expires.
  Outcome r = get(quick_request, server_.url("/late"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.failure().request_timeout()) << r.failure().text;
  EXPECT_FALSE(r.failure().connect_timeout());
  EXPECT_EQ(r.failure().kind, FailureKind::kTransport);
}

TEST_F(HttpTest, PerRequestLimitReplacesTheClientsRequestTimeout) {
  server_.on("/late", Answer::ok("late").delay(30s));
  server_.on("/soon", Answer::ok("soon").delay(600ms));
  auto client = make({.connect_timeout = 3s, .request_timeout = 8s});
  // The 200 ms limit must win over the client's 8 s.
  Outcome limited = fetch(client, Request{.url = server_.url("/late"), .time_limit = 200ms});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.failure().request_timeout()) << limited.failure().text;
  // A limit longer than the client's own timeout also replaces it.
  auto strict = make({.connect_timeout = 3s, .request_timeout = 200ms});
  // The answer takes 600 ms, which is over the client's 200 ms and under the 8 s limit. Taking the
  // smaller of the two limits would fail here.
  Outcome longer = fetch(strict, Request{.url = server_.url("/soon"), .time_limit = 8s});
  EXPECT_TRUE(longer) << longer.failure().text;
}

TEST_F(HttpTest, ALimitUsedUpBeforeTheStartTimesOutInsteadOfWaitingForever) {
  // curl reads a zero time-out as "none"; a budget already spent must still end the request.
  server_.on("/later", Answer::ok("later").delay(2s));
  auto client = make({.connect_timeout = 3s, .request_timeout = 8s});
  // The answer comes after 2 s, well within the client's 8 s, so a limit that was ignored or read
  // as "none" would show up as a success.
  for (Millis limit : {Millis(0), Millis(-5)}) {
    Outcome out = fetch(client, Request{.url = server_.url("/later"), .time_limit = limit});
    ASSERT_FALSE(out) << limit.count() << " ms answered " << out->body;
    EXPECT_TRUE(out.failure().timed_out) << limit.count() << " ms: " << out.failure().text;
  }
}

TEST_F(HttpTest, FailuresAfterTheHeadAreBodyFailures) {
  // Both paths promise 100000 bytes and break off after 1000: one goes silent, the other resets
  // the connection.
  server_.on("/stall", Answer::ok(pattern_body(100000)).stall(1000));
  server_.on("/reset", Answer::ok(pattern_body(100000)).reset_after_head(1000));
  auto client = make({.request_timeout = 500ms});
  struct Case {
    const char* path;
    bool timed_out;
  };
  // The kind is the same for both, so timed_out is what tells a silent server from a broken
  // connection.
  for (const Case& c : {Case{"/stall", true}, Case{"/reset", false}}) {
    Outcome out = get(client, server_.url(c.path));
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.failure().kind, FailureKind::kBody) << c.path << ": " << out.failure().text;
    EXPECT_EQ(out.failure().timed_out, c.timed_out) << c.path;
    // The head arrived in full before the failure, so it is passed on with it and callers can
    // still read the status.
    ASSERT_TRUE(out.failure().head.has_value()) << c.path;
    EXPECT_EQ(out.failure().head->status, 200);
  }
}

TEST_F(HttpTest, SizeLimitStopsTheTransferAtTheLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  const std::size_t big = 16u << 20;
  server_.on("/exact", Answer::ok(pattern_body(kLimit)));
  server_.on("/exact-chunked", Answer::ok(pattern_body(kLimit)).chunks(8192));
  // Chunked, so no length is declared and the one byte too many can be noticed only by counting
  // what arrives.
  server_.on("/over-by-one", Answer::ok(pattern_body(kLimit + 1)).chunks(8192));
  // Declares its 16 MiB up front. The pacing keeps the server from pushing much out before the
  // client closes.
  server_.on("/huge-declared", Answer::ok(std::string(big, 'a')).paced(16384, 1ms));
  server_.on("/huge-chunked", Answer::ok(std::string(big, 'b')).chunks(16384));
  struct Case {
    const char* path;
    bool ok;
  };
  auto client = make();
  for (BodyMode mode : {BodyMode::kWhole, BodyMode::kStream}) {
    for (const Case& c : {Case{"/exact", true}, Case{"/exact-chunked", true}, Case{"/over-by-one", false},
                          Case{"/huge-declared", false}, Case{"/huge-chunked", false}}) {
      // Clears the counts of the case before, which could otherwise satisfy the wait for an abort
      // below.
      server_.clear_record();
      std::size_t streamed = 0;
      Request req{.url = server_.url(c.path), .body_mode = mode, .body_limit = kLimit};
      // Set in both modes, but the size is taken from this counter only when streaming; in whole
      // mode the stored body is measured.
      req.on_chunk = [&streamed](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
      Outcome out = fetch(client, std::move(req));
      ASSERT_EQ(out.ok(), c.ok) << c.path << (out ? "" : ": " + out.failure().text);
      if (c.ok) {
        // Exactly 65536 bytes must pass, so the limit is inclusive.
        EXPECT_EQ(mode == BodyMode::kWhole ? out->body.size() : streamed, kLimit) << c.path;
        continue;
      }
      EXPECT_EQ(out.failure().kind, FailureKind::kTooLarge) << c.path;
      // Bytes beyond the limit must not reach the sink, even when the transfer ends as too large.
      EXPECT_LE(streamed, kLimit);
      // The rest was never read: the server saw the client go away with most of the body unsent.
      if (std::string_view(c.path).starts_with("/huge")) {
        EXPECT_TRUE(server_.wait_for_client_aborts(1, kWait)) << c.path;
        // Half of the body, 8 MiB, leaves generous room for data already in socket buffers when
        // the client closes.
        EXPECT_LT(server_.body_bytes_sent(), big / 2) << c.path;
      }
    }
  }
}

TEST_F(HttpTest, StreamHandsOverChunksAndASinkCanStop) {
  const std::string body = pattern_body(300000);
  server_.on("/s", Answer::ok(body).paced(16384, 5ms));
  auto client = make();
  std::string gathered;
  Request all{.url = server_.url("/s"), .body_mode = BodyMode::kStream};
  all.on_chunk = [&](std::string_view chunk) {
    gathered.append(chunk);
    return true;
  };
  Outcome out = fetch(client, std::move(all));
  ASSERT_TRUE(out) << out.failure().text;
  EXPECT_TRUE(gathered == body);
  // A streamed body goes to the sink alone and is not stored a second time.
  EXPECT_TRUE(out->body.empty());

  server_.clear_record();
  std::size_t calls = 0;
  Request stop{.url = server_.url("/s"), .body_mode = BodyMode::kStream};
  // Returns true for the first chunk and false for the second, since the counter is raised before
  // it is compared.
  stop.on_chunk = [&](std::string_view) { return ++calls < 2; };
  Outcome stopped = fetch(client, std::move(stop));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.failure().kind, FailureKind::kStopped);
  // The sink must not be called again after it has said stop.
  EXPECT_EQ(calls, 2u);
  EXPECT_TRUE(server_.wait_for_client_aborts(1, kWait));
}

TEST_F(HttpTest, HeadOnlyAndHeadChecksNeverReadTheBody) {
  // One MiB in steps of 1024 bytes every 100 ms takes about 102 s, so a client that waited for the
  // body would run into a time-out instead of succeeding.
  server_.on("/slow", Answer::ok(pattern_body(1 << 20)).paced(1024, 100ms).header("X-Kind", "seg"));
  auto client = make();
  Outcome head = fetch(client, Request{.url = server_.url("/slow"), .body_mode = BodyMode::kHeadOnly});
  ASSERT_TRUE(head) << head.failure().text;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("X-Kind"), "seg");
  // The length comes from the header, as no body was read.
  EXPECT_EQ(head->content_length, std::uint64_t{1 << 20});
  EXPECT_TRUE(head->body.empty());
  EXPECT_TRUE(server_.wait_for_client_aborts(1, kWait));

  server_.clear_record();
  Request refuse{.url = server_.url("/slow")};
  // Returns false for this server's text/plain, so the request is turned down at the head.
  refuse.on_head = [](const Head& h) { return h.content_type != "text/plain"; };
  Outcome refused = fetch(client, std::move(refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().kind, FailureKind::kStopped);
  // The refused head is still handed back, so the caller can see why it was turned down.
  ASSERT_TRUE(refused.failure().head.has_value());
  EXPECT_EQ(refused.failure().head->content_type, "text/plain");
  EXPECT_TRUE(server_.wait_for_client_aborts(1, kWait));
}

TEST_F(HttpTest, AbortDuringASlowBodyFreesTheTransferAtOnce) {
  server_.on("/slow", Answer::ok(pattern_body(1 << 20)).paced(1024, 100ms));
  // The long time-out makes sure that the abort, and not a limit, ends the transfer.
  auto client = make({.request_timeout = 600s});
  auto task = kq::rt::spawn(client->fetch(Request{.url = server_.url("/slow")}));
  // Waits until the server is handling the request; an earlier abort could hit a task that had not
  // yet connected.
  ASSERT_TRUE(server_.wait_for_in_flight(1, kWait));
  EXPECT_EQ(server_.connections_open(), 1u);
  task.abort();
  auto joined = kq::rt::block_on(task.join());
  // The request ends at once as stopped, or the task's next wait reports the abort.
  if (joined.ok() && joined.value().ok()) {
    ASSERT_FALSE(joined.value().value());
    EXPECT_EQ(joined.value().value().failure().kind, FailureKind::kStopped);
  }
  // The whole body would take about 100 s; the server sees the connection go long before.
  EXPECT_TRUE(server_.wait_for_client_aborts(1, kWait));
  EXPECT_TRUE(server_.wait_for_connections_open(0, kWait));
}

TEST_F(HttpTest, LosingARaceCancelsTheRequest) {
  server_.on("/late", Answer::ok("late").delay(30s));
  auto client = make({.request_timeout = 600s});
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which must live until block_on returns.
  auto race = [&]() -> kq::rt::Async<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    // Named first: g++ 12 mishandles a class temporary built inside a co_await expression.
    Request req{.url = server_.url("/late")};
    auto fetch_op = client->fetch(std::move(req));
    // The || operator finishes with the first side to complete and cancels the other, so the
    // timer's win after 300 ms must cancel the request.
    auto winner = co_await (std::move(fetch_op) || timer.async_wait(boost::asio::use_awaitable));
    co_return winner.index();
  };
  auto r = kq::rt::block_on(race());
  ASSERT_TRUE(r.ok()) << r.message();
  // Index 0 is the fetch and index 1 the timer.
  EXPECT_EQ(*r, 1u);
  // The coroutine's return alone would not prove that the transfer ended, so the server must also
  // see the connection go.
  EXPECT_TRUE(server_.wait_for_client_aborts(1, kWait));
  EXPECT_TRUE(server_.wait_for_connections_open(0, kWait));
}

TEST_F(HttpTest, CompletesOnTheAwaitingCoroutinesExecutor) {
  server_.on("/a", Answer::ok("a"));
  // The delay makes the coroutine really wait, so its resumption is tested and not just an answer
  // that was ready at once.
  server_.on("/b", Answer::ok("b").delay(50ms));
  auto client = make();
  auto two = [&]() -> kq::rt::Async<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::string seen;
    for (const char* path : {"/a", "/b"}) {
      Request req{.url = server_.url(path)};
      Outcome out = co_await client->fetch(std::move(req));
      if (!out) co_return "failed: " + out.failure().text;
      // Resumed through the task's own executor, never on the engine thread.
      auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
      // The pointer is null when the executor is of another type, so that is tested before asking
      // whether this thread is running inside the strand.
      if (!strand || !strand->running_in_this_thread()) co_return "resumed off the task's strand";
      seen += out->body;
    }
    co_return seen;
  };
  auto r = kq::rt::block_on(two());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, "ab");
}

TEST_F(HttpTest, DirectClientIgnoresTheEnvironmentsProxy) {
  kq::fakes::Proxy proxy;
  server_.on("/d", Answer::ok("direct"));
  // Set before the client is created and kept until the fetch has ended, so a read of the
  // environment at either moment would find the proxy.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(var, proxy.url().c_str(), 1);
  auto client = make();
  Outcome out = get(client, server_.url("/d"));
  // Cleared before the first ASSERT, which returns from the test on failure and would leave the
  // variables set for later tests.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(var);
  ASSERT_TRUE(out) << out.failure().text;
  EXPECT_EQ(out->body, "direct");
  // The right body is not enough, since the proxy could have forwarded it; the count proves that
  // it was bypassed.
  EXPECT_EQ(proxy.hits(), 0u);
}

TEST_F(HttpTest, ProxyClientForwardsPlainRequestsAndTunnelsTls) {
  auto identity = kq::fakes::TlsIdentity::create({"api.test"});
  ASSERT_TRUE(identity.ok()) << identity.message();
  Server tls_server(*identity);
  server_.on("/p", Answer::ok("plain via proxy"));
  tls_server.on("/t", Answer::ok("tls via proxy"));
  kq::fakes::Proxy proxy;
  // The extra CA is needed even with a proxy, because TLS runs through the tunnel to the server,
  // whose certificate the client checks.
  auto client = make({.connect_timeout = 6s, .request_timeout = 12s, .max_idle_per_host = 32,
                      .proxy = proxy.url(), .extra_ca_file = identity->ca_file()});

  proxy.pin("api.test", server_.port());
  Outcome plain = get(client, server_.url_for_host("api.test", "/p"));
  ASSERT_TRUE(plain) << plain.failure().text;
  EXPECT_EQ(plain->body, "plain via proxy");

  // The same name now leads to the TLS server, so the pin must be changed after the plain request
  // has finished.
  proxy.pin("api.test", tls_server.port());
  Outcome tunnelled = get(client, tls_server.url_for_host("api.test", "/t"));
  ASSERT_TRUE(tunnelled) << tunnelled.failure().text;
  EXPECT_EQ(tunnelled->body, "tls via proxy");

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // A plain request names the full address, because the proxy has to know where to forward it.
  EXPECT_EQ(seen[0].target, server_.url_for_host("api.test", "/p"));
  EXPECT_EQ(seen[1].method, "CONNECT");
  // For TLS the proxy is told just the host and port; the path travels encrypted inside the
  // tunnel.
  EXPECT_EQ(seen[1].target, "api.test:" + std::to_string(tls_server.port()));
}

TEST_F(HttpTest, TlsIsVerifiedAndNamesCanBePinned) {
  auto identity = kq::fakes::TlsIdentity::create({"cdn.test"});
  ASSERT_TRUE(identity.ok()) << identity.message();
  Server tls_server(*identity);
  tls_server.on("/t", Answer::ok("secure"));
  // The form is host:port:address. It connects the name to the loopback server without a DNS
  // lookup.
  const std::string pin = "cdn.test:" + std::to_string(tls_server.port()) + ":127.0.0.1";
  const std::string url = tls_server.url_for_host("cdn.test", "/t");

  // This client and the next differ only in the extra CA, so the failure here comes from trust and
  // not from the name or the pin.
  Outcome untrusted = get(make({.resolve = {pin}}), url);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.failure().kind, FailureKind::kConnect) << untrusted.failure().text;

  Outcome trusted = get(make({.resolve = {pin}, .extra_ca_file = identity->ca_file()}), url);
  ASSERT_TRUE(trusted) << trusted.failure().text;
  EXPECT_EQ(trusted->body, "secure");
}

TEST_F(HttpTest, UnusableProxyAddressesAreRefusedAsValues) {
  struct Case {
    const char* proxy;
    bool usable;
  };
  // A bare host:port is accepted, as are credentials and https. Refused are an empty text, other
  // schemes, a missing host, a path, a space in the host, and ports outside 1 to 65535 such as 0
  // and 99999.
  const Case cases[] = {
      {"127.0.0.1:8080", true},          {"http://127.0.0.1:8080", true},
      {"https://proxy.test:443", true},  {"http://user:pw@127.0.0.1:3128", true},
      {"", false},                       {"socks5://127.0.0.1:1080", false},
      {"ftp://127.0.0.1:21", false},     {"http://", false},
      {"http://127.0.0.1:99999", false}, {"http://127.0.0.1:8080/path", false},
      {"http://127.0.0.1 :80", false},   {"http://127.0.0.1:0", false},
  };
  for (const Case& c : cases) {
    auto client = Client::create(engine_, {.proxy = std::string(c.proxy)});
    // The refusal comes back from create as a result, so a bad setting is found before any request
    // is made.
    EXPECT_EQ(client.ok(), c.usable) << c.proxy;
  }
}

TEST_F(HttpTest, FailureTextsCarryNoAddressPasswordOrPort) {
  auto hanging = kq::fakes::HangingListener::create();
  ASSERT_TRUE(hanging.ok());
  kq::fakes::Proxy refusing;
  // Answers the CONNECT with 502, so the tunnel is never set up and the text comes from the proxy
  // step.
  refusing.answer_all(502);
  const std::string secret = "s3cr3tPw";
  server_.on("/late", Answer::ok("x").delay(30s));
  server_.on("/big", Answer::ok(std::string(1 << 20, 'z')));
  server_.on("/cut", Answer::ok(std::string(1 << 20, 'z')).reset_after_head(10));
  std::optional<Server> gone(std::in_place);  // its port refuses once the server is gone
  // The number is read while the server still holds the port; destroying the server then leaves an
  // address that refuses connections.
  const std::uint16_t closed_port = gone->port();
  gone.reset();

  // Puts a user name and password in the address, so a text that quotes the URL would reveal both.
  auto creds = [&](std::uint16_t port, const char* path) {
    return "http://admin:" + secret + "@127.0.0.1:" + std::to_string(port) + path;
  };
  auto direct = make({.connect_timeout = 300ms, .request_timeout = 300ms});
  auto proxied = make({.proxy = "http://puser:" + secret + "@127.0.0.1:" + std::to_string(refusing.port())});
  struct Case {
    std::shared_ptr<Client> client;
    std::string url;
    std::size_t limit;
    std::uint16_t port;
  };
  // The rows fail in turn by connect time-out, request time-out, size limit, reset, refused
  // connection, failed name lookup and proxy refusal. The last column is the port that the text
  // must not show; in the proxied row it is the proxy's own.
  const Case cases[] = {
      {direct, creds(hanging->port(), "/h"), kDefaultBodyLimit, hanging->port()},
      {direct, creds(server_.port(), "/late"), kDefaultBodyLimit, server_.port()},
      {direct, creds(server_.port(), "/big"), 1000, server_.port()},
      {direct, creds(server_.port(), "/cut"), kDefaultBodyLimit, server_.port()},
      {direct, "http://127.0.0.1:" + std::to_string(closed_port) + "/gone", kDefaultBodyLimit, closed_port},
      {direct, "http://no-such-host.invalid:" + std::to_string(server_.port()) + "/", kDefaultBodyLimit, server_.port()},
      {proxied, "https://api.test:" + std::to_string(server_.port()) + "/p", kDefaultBodyLimit, refusing.port()},
  };
  for (const Case& c : cases) {
    Outcome out = fetch(c.client, Request{.url = c.url, .body_limit = c.limit});
    ASSERT_FALSE(out) << c.url;
    const std::string& text = out.failure().text;
    EXPECT_FALSE(text.empty());
    // Looks for the parts as well as the whole address, because a text might quote just the host
    // or the port.
    for (const std::string& bad : {c.url, secret, std::string("127.0.0.1"), std::string("admin"),
                                   std::string("no-such-host"), std::string("api.test"), std::to_string(c.port)})
      EXPECT_EQ(text.find(bad), std::string::npos) << "'" << text << "' contains '" << bad << "'";
    // Rejects texts that give a duration in milliseconds. It matches the two letters anywhere, so
    // a word that contains them fails as well.
    EXPECT_EQ(text.find("ms"), std::string::npos) << text;
  }
}

TEST_F(HttpTest, PostAndHeadMethods) {
  // Echoes the method and body, so the answer shows what the server really received.
  server_.on("/m", [](const kq::fakes::Request& r) { return Answer::ok(r.method + ":" + r.body); });
  auto client = make();
  Outcome post = fetch(client, Request{.url = server_.url("/m"), .method = Method::kPost, .post_body = "a=1&b=2"});
  ASSERT_TRUE(post) << post.failure().text;
  EXPECT_EQ(post->body, "POST:a=1&b=2");
  Outcome head = fetch(client, Request{.url = server_.url("/m"), .method = Method::kHead});
  ASSERT_TRUE(head) << head.failure().text;
  EXPECT_EQ(head->status, 200);
  // The handler returns "HEAD:" as its body, but an answer to HEAD carries none, so the client
  // must report it empty and not wait for it.
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(server_.requests().back().method, "HEAD");
}

TEST_F(HttpTest, ShutdownEndsRunningTransfersAndRefusesNewOnes) {
  server_.on("/late", Answer::ok("x").delay(30s));
  auto client = make({.request_timeout = 600s});
  auto task = kq::rt::spawn(client->fetch(Request{.url = server_.url("/late")}));
  // Makes sure that the transfer is running, so the shutdown has something to end.
  ASSERT_TRUE(server_.wait_for_in_flight(1, kWait));
  engine_.shutdown();
  auto joined = kq::rt::block_on(task.join());
  // Unlike an abort, a shutdown lets the task finish normally, with the failure as its value.
  ASSERT_TRUE(joined.ok() && joined.value().ok());
  // Refers into joined, which must stay alive while ended is used.
  const Outcome& ended = joined.value().value();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.failure().kind, FailureKind::kShutdown);
  EXPECT_TRUE(server_.wait_for_connections_open(0, kWait));
  // The client object outlives its engine's shutdown; a new request on it must return a failure
  // and not hang.
  Outcome later = get(client, server_.url("/late"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.failure().kind, FailureKind::kShutdown);
}

TEST_F(HttpTest, ShutdownFromSeveralThreadsAtOnceEndsTheEngineOnce) {
  server_.on("/late", Answer::ok("x").delay(30s));
  auto client = make({.request_timeout = 600s});
  auto task = kq::rt::spawn(client->fetch(Request{.url = server_.url("/late")}));
  ASSERT_TRUE(server_.wait_for_in_flight(1, kWait));
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  // Four threads call shutdown with no order between them, while a transfer is still running.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] {
    engine_.shutdown();
    returned.fetch_add(1);
  });
  // A call that never returned would hang the test here, so reaching the count below shows that
  // the losing callers return too.
  for (auto& c : callers) c.join();
  EXPECT_EQ(returned.load(), 4);
  auto joined = kq::rt::block_on(task.join());
  ASSERT_TRUE(joined.ok() && joined.value().ok());
  ASSERT_FALSE(joined.value().value());
  // The running request must end as a shutdown whichever thread got there first.
  EXPECT_EQ(joined.value().value().failure().kind, FailureKind::kShutdown);
  Outcome later = get(client, server_.url("/late"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.failure().kind, FailureKind::kShutdown);
}

}  // namespace
