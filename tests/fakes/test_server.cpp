/*
 * Checks the scripted server from the client's side and against its own record of requests, writes
 * and connections. curl covers ordinary transfers, while RawClient sends hand-written bytes where
 * framing, pipelining, resets or a connection held open matter. Tests build their own Server, so
 * counters start at zero. The server works on another thread and may notice a departed client a
 * little after the client has returned, so such checks go through the wait functions before plain
 * counters are read.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "fakes/server.h"
#include "fakes/test_tools.h"

namespace kq::fakes {
namespace {

using testing::curl;
using testing::RawClient;
using testing::split_answer;
using namespace std::chrono_literals;

// An upper bound, not a sleep: a wait returns as soon as its condition holds, so a generous value
// costs time only when a test fails.
constexpr Millis kWait = 10s;

// curl prints the -w text after the body, so one string carries both results: body "gone" with
// status 410 gives "gone|410".
std::string body_and_code(const Server& s, const std::string& target, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-w", "|%{http_code}", s.url(target)};
  args.insert(args.begin(), extra.begin(), extra.end());
  return curl(args).out;
}

std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only, so a zlib or
  // raw deflate stream fails here.
  inflateInit2(&z, 16 + 15);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH expects the whole stream to fit in one call. Input that is cut short, or that expands
  // beyond the 1 MiB buffer, does not reach Z_STREAM_END and yields the failure text instead of
  // partial data.
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// Decodes a chunked body, also checking every chunk but the last carries `chunk` bytes.
std::string dechunk(const std::string& framed, std::size_t chunk, bool& sizes_ok) {
  std::string out;
  std::size_t pos = 0;
  sizes_ok = true;
  std::vector<std::size_t> sizes;
  for (;;) {
    auto eol = framed.find("\r\n", pos);
    // Also catches a body cut inside a chunk: pos then lies past the end of the data, where find
    // returns npos. sizes_ok can still be true in that case, so callers must compare the returned
    // text as well.
    if (eol == std::string::npos) return "<truncated>";
    // Chunk sizes are hexadecimal: "40" means 64 bytes.
    std::size_t n = std::stoul(framed.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (n == 0) break;
    sizes.push_back(n);
    out += framed.substr(pos, n);
    // Skips the data and the CRLF that ends the chunk.
    pos += n + 2;
  }
  // Writing i + 1 < size rather than i < size - 1 keeps an empty list from wrapping round. For
  // 1000 bytes in chunks of 64, fifteen full chunks are checked and the last one, 40 bytes, is
  // exempt.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) sizes_ok = sizes_ok && sizes[i] == chunk;
  return out;
}

TEST(FakeServer, RoutesPickTheClosestMatch) {
  Server s;
  s.on("/a", Answer::ok("exact a"));
  s.on("/a?x=1", Answer::ok("a with x"));
  s.on_prefix("/p/", Answer::ok("short prefix"));
  s.on_prefix("/p/deep/", Answer::with_status(201, "long prefix"));
  s.on("/h", [](const Request& r) { return Answer::ok("handled " + r.query); });  // a bare lambda converts
  s.otherwise(Answer::with_status(410, "gone"));
  struct Case {
    std::string target, expect;
  } cases[] = {
      {"/a", "exact a|200"},
      {"/a?x=2", "exact a|200"},
      {"/a?x=1", "a with x|200"},
      {"/p/file", "short prefix|200"},
      {"/p/deep/file?q", "long prefix|201"},
      {"/h?k=v", "handled k=v|200"},
      {"/nothing", "gone|410"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_and_code(s, c.target), c.expect) << c.target;
  // Hits go by the pattern, not by the route that answered: /a, /a?x=2 and /a?x=1 all have the
  // path /a, although the third was served by the route with the query.
  EXPECT_EQ(s.hits("/a"), 3u);  // a path pattern counts every query
  EXPECT_EQ(s.hits("/a?x=1"), 1u);
  EXPECT_EQ(s.total_hits(), std::size(cases));

  s.clear_routes();
  // Clearing the routes also drops the 410 fallback set above, so the default 404 is back.
  EXPECT_EQ(body_and_code(s, "/a"), "not found|404");
  s.on("/a", Answer::ok("replaced"));
  EXPECT_EQ(body_and_code(s, "/a"), "replaced|200");
}

TEST(FakeServer, HandlerAndLogSeeTheWholeRequest) {
  Server s;
  s.on("/echo", Handler([](const Request& r) {
         return Answer::ok(r.method + " " + r.target + " " + r.header("X-Tag").value_or("-") + " " + r.body);
       }));
  auto run = curl({"-X", "PUT", "-H", "X-Tag: t1", "--data-binary", "payload", s.url("/echo?a=b")});
  EXPECT_EQ(run.out, "PUT /echo?a=b t1 payload");
  // A chunked request body is decoded too.
  run = curl({"-H", "Transfer-Encoding: chunked", "-H", "X-Tag: t2", "--data-binary", "chunky", s.url("/echo")});
  EXPECT_EQ(run.out, "POST /echo t2 chunky");

  auto log = s.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/echo");
  EXPECT_EQ(log[0].query, "a=b");
  EXPECT_EQ(log[0].header("x-tag"), "t1");
  EXPECT_EQ(log[0].body, "payload");
  // Two separate curl runs cannot share a connection, so the ids must differ.
  EXPECT_NE(log[0].connection_id, log[1].connection_id);
  EXPECT_LE(log[0].arrived, log[1].arrived);
}

TEST(FakeServer, MalformedRequestGets400AndClose) {
  // 70 KiB in one header line exceeds the 64 KiB limit on the head.
  const std::string huge_header = "X-Big: " + std::string(70 * 1024, 'h') + "\r\n";
  const std::string cases[] = {
      "NONSENSE\r\n\r\n",
      "GET / FTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      // A chunk size that wraps round when added to the bytes already read.
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nfffffffffffffffe\r\nX",
      "GET / HTTP/1.1\r\n" + huge_header + "\r\n",
  };
  Server s;
  for (const auto& request : cases) {
    RawClient c(s.port());
    ASSERT_TRUE(c.send_all(request));
    auto r = c.read(5000);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.data.rfind("HTTP/1.1 400 ", 0), 0u) << request.substr(0, 60);
    // An orderly close is required, because a reset could make the client lose the 400 before
    // reading it.
    EXPECT_EQ(r.end, RawClient::End::closed) << request.substr(0, 60);
  }
  EXPECT_EQ(s.total_hits(), 0u);
}

TEST(FakeServer, ExpectContinueAndThrowingHandlers) {
  Server s;
  s.on("/size", Handler([](const Request& r) { return Answer::ok(std::to_string(r.body.size())); }));
  s.on("/throw", Handler([](const Request&) -> Answer { throw std::runtime_error("boom"); }));
  RawClient c(s.port());
  ASSERT_TRUE(c.send_all("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The client holds its body back until the interim answer arrives; a server that waited for the
  // body first would leave both sides waiting. The 25 is the exact length of that answer, 21
  // characters and two CRLFs.
  EXPECT_EQ(c.read(5000, 25).data, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send_all("hello"));
  // The connection stays open after this answer, so the read ends when its time is up, hence the
  // short limit.
  auto [head, body] = split_answer(c.read(300).data);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(body, "5");
  EXPECT_EQ(body_and_code(s, "/throw"), "handler threw: boom|500");
}

TEST(FakeServer, EncodedBodiesDecodeToTheScriptedText) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  Server s;
  s.on("/gz", Answer::ok(text).gzip());
  s.on("/br", Answer::ok(text).br());
  for (const char* path : {"/gz", "/br"}) {
    EXPECT_EQ(curl({"--compressed", s.url(path)}).out, text) << path;
    // Without --compressed curl neither asks for an encoding nor decodes one, so this is the body
    // as sent. The scripted encoding applies even though the client did not offer it.
    auto raw = curl({s.url(path)}).out;
    EXPECT_NE(raw, text) << path;
    // The text is 18890 bytes long, so the encoded body must stay below 6296.
    EXPECT_LT(raw.size(), text.size() / 3) << path;
  }
  RawClient c(s.port());
  ASSERT_TRUE(c.send_all("GET /gz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto [head, body] = split_answer(c.read(5000).data);
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos);
  // Content-Length has to count the compressed bytes on the wire, not the text.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(gunzip(body), text);
}

TEST(FakeServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  Server s;
  s.on("/k", Answer::ok("12345"));
  s.on("/last", Answer::ok("bye").close_after());
  RawClient c(s.port());
  ASSERT_TRUE(c.send_all("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Three answers on one connection (the last two pipelined), then the server closes after the one
  // marked close.
  ASSERT_TRUE(c.send_all("GET /k HTTP/1.1\r\nHost: x\r\n\r\nGET /last HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read(5000);
  EXPECT_EQ(r.end, RawClient::End::closed);
  std::size_t answers = 0;
  // Searching from at + 1 steps past the match just found; the bodies "12345" and "bye" cannot add
  // false matches.
  for (auto at = r.data.find("HTTP/1.1 200"); at != std::string::npos; at = r.data.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 3u);
  EXPECT_NE(r.data.find("Connection: close\r\n"), std::string::npos);
  auto log = s.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection_id, log[2].connection_id);
  EXPECT_EQ(s.connections_accepted(), 1u);
  // The client can see the close before the server has updated its count, so this waits instead of
  // reading connections_open() once.
  EXPECT_TRUE(s.wait_for_connections_open(0, kWait));
}

TEST(FakeServer, HeadAnswersCarryLengthButNoBody) {
  Server s;
  s.on("/h", Answer::ok("0123456789"));
  RawClient c(s.port());
  ASSERT_TRUE(c.send_all("HEAD /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = c.read(5000);
  auto [head, body] = split_answer(r.data);
  // HEAD announces the length that GET would send, 10 here, while no body bytes follow.
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(body, "");
}

TEST(FakeServer, ChunkedAnswersUseTheScriptedChunkSize) {
  std::string text(1000, 'x');
  // A repeating alphabet makes lost or swapped chunks visible: 64 is not a multiple of 26, so
  // neighbouring chunks start at different letters.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Server s;
  s.on("/c", Answer::ok(text).chunks(64, 5ms));
  s.on("/gzc", Answer::ok(text).gzip().chunks(16));
  RawClient c(s.port());
  ASSERT_TRUE(c.send_all("GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto [head, body] = split_answer(c.read(5000).data);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  bool sizes_ok = false;
  EXPECT_EQ(dechunk(body, 64, sizes_ok), text);
  EXPECT_TRUE(sizes_ok);
  // The server's own record: one write per chunk, the scripted pause between them.
  auto marks = s.sends();
  // Rounds up: (1000 + 63) / 64 is 16, that is fifteen writes of 64 bytes and one of 40. The
  // closing zero-size chunk leaves no mark. The marks are copied before the /gzc request below
  // adds its own.
  ASSERT_EQ(marks.size(), (text.size() + 63) / 64);
  for (std::size_t i = 1; i < marks.size(); ++i) EXPECT_GE(marks[i].at - marks[i - 1].at, 5ms) << i;
  EXPECT_EQ(curl({"--compressed", s.url("/gzc")}).out, text);
}

TEST(FakeServer, PacedAnswerKeepsContentLength) {
  Server s;
  s.on("/p", Answer::ok(std::string(100, 'p')).paced(30, 1ms));
  // -D - puts the head on standard output ahead of the body, so split_answer can take the two
  // apart.
  auto run = curl({"-D", "-", s.url("/p")});
  EXPECT_NE(run.out.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(split_answer(run.out).second, std::string(100, 'p'));
  auto marks = s.sends();
  // 100 bytes in writes of 30 make 30, 30, 30 and 10.
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[3].bytes, 10u);
}

TEST(FakeServer, DelayHoldsTheHeadAndNoticesAGoneClient) {
  Server s;
  s.on("/slow", Answer::ok("late").delay(30s));
  s.on("/short", Answer::ok("soon").delay(50ms));
  EXPECT_EQ(curl({s.url("/short")}).out, "soon");
  // curl gives up long before the head; the server sees the client leave during the delay.
  EXPECT_EQ(curl({"--max-time", "1", s.url("/slow")}).exit_code, 28);
  // kWait is shorter than the 30 s delay, so success means the departure was noticed during the
  // delay and not when the head was finally due.
  EXPECT_TRUE(s.wait_for_client_aborts(1, kWait));
  EXPECT_TRUE(s.wait_for_connections_open(0, kWait));
  EXPECT_EQ(s.in_flight(), 0u);
}

TEST(FakeServer, StallSendsThePrefixThenNothingUntilTheClientLeaves) {
  Server s;
  s.on("/stall", Answer::ok(std::string(100, 's')).stall(7));
  s.on("/stallc", Answer::ok(std::string(100, 's')).chunks(5).stall(12));
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.send_all("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read(300);
    EXPECT_EQ(r.end, RawClient::End::open);
    auto [head, body] = split_answer(r.data);
    // The head still promises all 100 bytes although 7 are sent, so the client has to treat the
    // answer as unfinished.
    EXPECT_NE(head.find("Content-Length: 100\r\n"), std::string::npos);
    EXPECT_EQ(body, std::string(7, 's'));
    // A stalled answer counts as in flight. Leaving this block closes the client, which turns it
    // into an abort.
    ASSERT_TRUE(s.wait_for_in_flight(1, kWait));
  }
  EXPECT_TRUE(s.wait_for_client_aborts(1, kWait));
  EXPECT_TRUE(s.wait_for_in_flight(0, kWait));
  {
    RawClient c(s.port());
    ASSERT_TRUE(c.send_all("GET /stallc HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read(300);
    EXPECT_EQ(r.end, RawClient::End::open);
    // The stall point falls inside the third chunk, so that chunk is cut to 2 bytes (5 + 5 + 2 =
    // 12), and no closing zero-size chunk follows.
    EXPECT_EQ(split_answer(r.data).second, "5\r\nsssss\r\n5\r\nsssss\r\n2\r\nss\r\n");
  }
  EXPECT_TRUE(s.wait_for_client_aborts(2, kWait));
  // Body bytes alone are counted; the chunk size lines and CRLFs of the second answer are not.
  EXPECT_EQ(s.body_bytes_sent(), 7u + 12u);
}

TEST(FakeServer, ResetsArriveAsConnectionResets) {
  struct Case {
    const char* name;
    Answer answer;
    bool has_head;
    std::string body;
  } cases[] = {
      {"before head", Answer::ok("abcdef").reset_early(), false, ""},
      {"after head", Answer::ok("abcdef").reset_after_head(), true, ""},
      {"after 4 bytes", Answer::ok("abcdef").reset_after_head(4), true, "abcd"},
  };
  for (auto& c : cases) {
    // A new server for each case keeps the hit and abort counts below independent of earlier
    // cases.
    Server s;
    s.on("/r", c.answer);
    RawClient client(s.port());
    ASSERT_TRUE(client.send_all("GET /r HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.read(5000);
    EXPECT_EQ(r.end, RawClient::End::reset) << c.name;
    auto [head, body] = split_answer(r.data);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0, c.has_head) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    // The request is recorded even when the reset comes before any answer.
    EXPECT_EQ(s.hits("/r"), 1u);
    // A reset made by the server itself must not be counted as the client giving up.
    EXPECT_EQ(s.client_aborts(), 0u) << c.name;
  }
}

// The writes in `marks` fit the budget: the bytes sent before mark j stay within rate × (t_j − t_0),
// plus one slice of slack for the first write. Measured from the first write only: a write that woke
// late (a loaded machine) makes the stretch from it to the next one look too fast, although the
// schedule was kept, while lateness can only make the stretch from the start look slower.
void expect_within_rate(const std::vector<SendMark>& marks, std::uint64_t rate, std::size_t slack) {
  // With one or two marks the loop would prove almost nothing, and an unlimited answer sent in one
  // write would pass.
  ASSERT_GT(marks.size(), 2u);
  std::uint64_t bytes = 0;
  for (std::size_t j = 1; j < marks.size(); ++j) {
    // A mark is taken just before its bytes go out, so mark j's own bytes are not yet in the sum.
    // At 200000 bytes per second with 4000 of slack, a mark 20 ms after the first allows 8000
    // earlier bytes.
    bytes += marks[j - 1].bytes;
    double seconds = std::chrono::duration<double>(marks[j].at - marks[0].at).count();
    ASSERT_LE(static_cast<double>(bytes), rate * seconds + static_cast<double>(slack)) << "marks 0.." << j;
  }
}

TEST(FakeServer, ConnectionRateLimitPacesTheWrites) {
  constexpr std::uint64_t kRate = 200'000;
  const std::string body(100'000, 'b');
  Server s;
  s.on("/own", Answer::ok(body).limit_rate(kRate));
  s.on("/free", Answer::ok(body));
  EXPECT_EQ(curl({s.url("/own")}).out.size(), body.size());
  auto marks = s.sends();
  EXPECT_EQ(s.body_bytes_sent(), body.size());
  // The slack, kRate / 50, is 20 ms worth of data: 4000 bytes here.
  expect_within_rate(marks, kRate, kRate / 50);

  // The same check fails for an unlimited answer (one write of everything), so it is a real check.
  s.clear_record();
  EXPECT_EQ(curl({s.url("/free")}).out.size(), body.size());
  EXPECT_EQ(s.sends().size(), 1u);

  // The server-wide connection default applies to answers without their own rate.
  s.clear_record();
  // Must come before the request, because the connection limit is read when an answer starts.
  s.set_connection_rate(kRate);
  EXPECT_EQ(curl({s.url("/free")}).out.size(), body.size());
  expect_within_rate(s.sends(), kRate, kRate / 50);
}

TEST(FakeServer, SharedRateLimitIsOneBudgetForAllConnections) {
  constexpr std::uint64_t kRate = 300'000;
  const std::string body(90'000, 'z');
  Server s;
  s.on("/f", Answer::ok(body));
  s.set_shared_rate(kRate);
  std::vector<std::thread> clients;
  // Sized before the threads start, so each thread writes its own element and no lock is needed;
  // the values are read after the joins.
  std::vector<std::size_t> sizes(3);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    clients.emplace_back([&, i] { sizes[i] = curl({s.url("/f")}).out.size(); });
  for (auto& t : clients) t.join();
  for (auto n : sizes) EXPECT_EQ(n, body.size());
  auto marks = s.sends();
  // The rate check measures from marks[0] and adds bytes in order, so the marks of all connections
  // must be sorted by time.
  std::sort(marks.begin(), marks.end(), [](const SendMark& a, const SendMark& b) { return a.at < b.at; });
  std::set<std::uint64_t> connections;
  for (const auto& m : marks) connections.insert(m.connection_id);
  // Three distinct connections show that the budget really was shared. With a budget apiece they
  // could send 900000 bytes per second together and break the check below.
  EXPECT_EQ(connections.size(), 3u);
  expect_within_rate(marks, kRate, kRate / 50);
}

TEST(FakeServer, CountsConcurrencyAndFreedConnections) {
  Server s;
  // Stalling after 10 bytes keeps all five answers unfinished at once, until curl's own 4 s limit
  // ends them.
  s.on("/hold", Answer::ok(std::string(1000, 'h')).stall(10));
  constexpr std::size_t kClients = 5;
  std::vector<std::thread> clients;
  std::vector<int> codes(kClients);
  for (std::size_t i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] { codes[i] = curl({"--max-time", "4", s.url("/hold")}).exit_code; });
  EXPECT_TRUE(s.wait_for_in_flight(kClients, kWait));
  EXPECT_TRUE(s.wait_for_hits("/hold", kClients, kWait));
  // Has to be read before the joins, while the clients are still connected.
  EXPECT_EQ(s.connections_open(), kClients);
  for (auto& t : clients) t.join();
  for (int c : codes) EXPECT_EQ(c, 28);
  EXPECT_TRUE(s.wait_for_client_aborts(kClients, kWait));
  EXPECT_TRUE(s.wait_for_connections_open(0, kWait));
  EXPECT_EQ(s.in_flight(), 0u);
  // The peak stays at 5 after the current count has fallen back to 0.
  EXPECT_EQ(s.max_in_flight(), kClients);
  EXPECT_EQ(s.connections_accepted(), kClients);
}

TEST(FakeServer, WaitsGiveUpAtTheirDeadline) {
  Server s;
  s.on("/w", Answer::ok("w"));
  EXPECT_FALSE(s.wait_for_hits("/w", 1, 20ms));
  EXPECT_FALSE(s.wait_for_total_hits(1, 20ms));
  EXPECT_FALSE(s.wait_for_client_aborts(1, 20ms));
  std::thread later([&] { curl({s.url("/w"), s.url("/w?again")}); });
  // Both requests count, because "/w" matches the path whatever the query; the thread starts after
  // the three failing waits, which need an idle server.
  EXPECT_TRUE(s.wait_for_hits("/w", 2, kWait));
  later.join();
  EXPECT_EQ(s.hits("/w?again"), 1u);
}

TEST(FakeServer, ReconfiguresWhileServing) {
  Server s;
  s.on("/v", Answer::ok("0"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // The bodies are single digits, so a one-byte result shows that a request got one complete
      // answer, whichever version of the route it met.
      s.on("/v", Answer::ok(std::to_string(i % 10)));
      s.set_connection_rate(i % 2 ? 0 : 1'000'000);
      (void)s.requests();
    }
  });
  for (int i = 0; i < 10; ++i) {
    auto out = curl({s.url("/v")}).out;
    // EXPECT rather than ASSERT: returning early would destroy the running writer thread object
    // unjoined and terminate the program.
    EXPECT_EQ(out.size(), 1u);
  }
  stop = true;
  writer.join();
  // The writer's last round may have left the limit at 1000000, so it is lifted once the thread
  // has ended.
  s.set_connection_rate(0);
  s.on("/v", Answer::ok("final"));
  EXPECT_EQ(curl({s.url("/v")}).out, "final");
}

TEST(FakeServer, StopsWithConnectionsStillStalled) {
  // Held by pointer so that the server can be destroyed while the client is still connected.
  auto s = std::make_unique<Server>();
  s->on("/stall", Answer::ok("xxxx").stall(1));
  RawClient c(s->port());
  ASSERT_TRUE(c.send_all("GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Makes sure the answer has begun before the server goes away.
  ASSERT_TRUE(s->wait_for_in_flight(1, kWait));
  s.reset();
  auto r = c.read(5000);
  // A close and a reset are both accepted; what matters is that the client is not left hanging.
  EXPECT_NE(r.end, RawClient::End::open);
}

}  // namespace
}  // namespace kq::fakes
