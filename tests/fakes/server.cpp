/*
 * Runs a scriptable HTTP server on a loopback port, with one thread driving an io_context and a
 * coroutine per connection. The accept loop spawns connection, which does the TLS handshake if
 * there is one and hands over to serve; serve reads a request, records it and picks its route, and
 * send_answer writes the head and then the body through send_body and throttle. Test threads
 * script routes and read counters under the same mutex, and the condition variable wakes their
 * waits when the record changes. A request keeps its route by shared pointer, so replacing a route
 * does not disturb an answer being sent.
 */
#include "fakes/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/detail/encode.h"
#include "fakes/detail/io.h"
#include "fakes/detail/wire.h"

namespace kq::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using io::awaitable;
using io::use_tuple;

// ---- Answer shorthands ----

Answer Answer::ok(std::string body, std::string content_type) {
  Answer a;
  a.body = std::move(body);
  // An empty content type leaves the header out.
  if (!content_type.empty()) a.headers.emplace_back("Content-Type", std::move(content_type));
  return a;
}
Answer Answer::json(std::string body) { return ok(std::move(body), "application/json"); }
Answer Answer::with_status(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
Answer Answer::redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}
Answer& Answer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
// Sets only the coding; send_answer encodes at each send, so `body` keeps the plain bytes.
Answer& Answer::gzip() { encoding = Encoding::gzip; return *this; }
Answer& Answer::br() { encoding = Encoding::br; return *this; }
Answer& Answer::delay(Millis before_head) { head_delay = before_head; return *this; }
// The pause falls between chunks, not before the first: 10 bytes in chunks of 4 go out as 4, 4 and
// 2 with two pauses. A size of 0 sends the body as one chunk.
Answer& Answer::chunks(std::size_t bytes_per_chunk, Millis between) {
  chunked = true;
  chunk_bytes = bytes_per_chunk;
  chunk_delay = between;
  return *this;
}
// Splits the writes as chunks() does but leaves the framing alone, so the client sees an ordinary
// body arriving slowly. Both set the same two fields, and the later call wins.
Answer& Answer::paced(std::size_t bytes_per_write, Millis between) {
  chunk_bytes = bytes_per_write;
  chunk_delay = between;
  return *this;
}
// The head still declares the full length, so the client goes on waiting for bytes that do not
// come.
Answer& Answer::stall(std::size_t after_body_bytes) { stall_after = after_body_bytes; return *this; }
// Tested before the head delay, so a delay on the same answer has no effect.
Answer& Answer::reset_early() { reset_before_head = true; return *this; }
// With 0 the head alone goes out before the reset.
Answer& Answer::reset_after_head(std::size_t after_body_bytes) { reset_after = after_body_bytes; return *this; }
// Overrides the server's connection rate for this answer; 0 falls back to it. A shared rate
// applies as well.
Answer& Answer::limit_rate(std::uint64_t bytes_per_second) { rate = bytes_per_second; return *this; }
Answer& Answer::close_after() { close = true; return *this; }

// ---- server state ----

namespace {

// Not changed once it is in a map, so a connection can read it without the mutex while it sends.
struct Route {
  Answer answer;
  Handler handler;  // used instead of `answer` when set
};

// A pattern with a query must equal the whole target; without one it is compared with the path, so
// "/a" also counts "/a?x=1". Prefix routes get no special treatment here.
bool matches(std::string_view pattern, const Request& r) {
  return pattern.find('?') != std::string_view::npos ? r.target == pattern : r.path == pattern;
}

// The rate must not be 0; throttle checks that first. 500 bytes at 1000 bytes per second take 500
// ms.
Clock::duration time_for(std::size_t bytes, std::uint64_t rate) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 1'000'000'000ull / rate)));
}

// Body bytes per write under a rate limit: about 20 ms worth, so the pace stays smooth.
std::size_t slice_for(std::uint64_t rate) {
  // 100000 bytes per second give slices of 2000. At 10 per second the division gives 0, and the
  // lower bound of 1 keeps the loop in send_body moving.
  std::uint64_t s = rate / 50;
  if (s < 1) s = 1;
  if (s > 16384) s = 16384;
  return static_cast<std::size_t>(s);
}

// `done` leaves the connection fit for another request. After `closed` it was reset or the client
// is gone, and serve must not use it again.
enum class Sent { done, closed };

// Earliest start of the connection's next rate-limited write. Only the connection's own coroutine
// touches it, so it needs no lock.
struct ConnPace {
  Clock::time_point next{};
};

}  // namespace

// `mu` guards the routes, rates, log and counters, which the server thread and the test threads
// share. `ssl` and `port` are set before the thread starts and only read afterwards, so they are
// used without it.
struct Server::Impl {
  // State first: the io_context below is destroyed before it, and the coroutine frames it destroys
  // still update these counters.
  mutable std::mutex mu;
  // Signalled after changes to the log and counters, not after changes to routes or rates.
  mutable std::condition_variable cv;
  std::map<std::string, std::shared_ptr<const Route>> exact;
  std::map<std::string, std::shared_ptr<const Route>> prefixes;
  std::shared_ptr<const Route> fallback;
  std::uint64_t conn_rate = 0;
  std::uint64_t shared_rate = 0;
  // The virtual clock of the shared rate, one for all connections and so kept under `mu`.
  Clock::time_point shared_next{};
  std::vector<Request> log;
  std::size_t in_flight = 0, max_in_flight = 0, accepted = 0, open = 0, aborts = 0;
  std::uint64_t bytes_sent = 0;
  std::vector<SendMark> sends;
  std::uint64_t next_connection_id = 1;

  // Declared before `io`, so it outlives the TLS streams in coroutine frames that the io_context
  // destroys.
  std::unique_ptr<asio::ssl::context> ssl;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  explicit Impl(const TlsIdentity* tls);
  void start();

  template <class Pred>
  bool wait(Millis timeout, Pred pred) const {
    // `pred` runs with `mu` held, so it must read the fields directly: a locking accessor of
    // Server would lock the mutex twice. A condition that already holds returns at once, and on
    // timeout the result is its last value.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return pred(); });
  }
  void bump(auto change) {
    {
      // `change` runs under the lock and must not call bump itself. Notifying after the block lets
      // a woken waiter take the mutex straight away.
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }

  std::shared_ptr<const Route> route_for(const Request& r) const;
  std::shared_ptr<const Route> record(const Request& r);

  awaitable<void> accept_loop();
  awaitable<void> connection(tcp::socket sock, std::uint64_t id);
  template <class Stream>
  awaitable<void> serve(Stream& s, std::uint64_t id);
  template <class Stream>
  awaitable<Sent> send_answer(Stream& s, const Request& req, const Answer& a, ConnPace& pace);
  template <class Stream>
  awaitable<bool> send_body(Stream& s, std::uint64_t id, std::string_view body, const Answer& a,
                            bool finish, ConnPace& pace);
  template <class Stream>
  awaitable<bool> throttle(Stream& s, std::uint64_t id, std::size_t bytes, std::uint64_t rate,
                           ConnPace& pace);
};

// Binding and listening happen here, not on the server thread, so that a failure throws to whoever
// builds the server, and the port is known before the constructor returns.
Server::Impl::Impl(const TlsIdentity* tls) {
  auto not_found = std::make_shared<Route>();
  not_found->answer = Answer::with_status(404, "not found");
  fallback = not_found;
  if (tls) {
    ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ssl->use_certificate_chain(asio::buffer(tls->cert_pem()), ec);
    // Each step runs only if the one before succeeded, so `ec` holds the first failure.
    if (!ec) ssl->use_private_key(asio::buffer(tls->key_pem()), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("fakes: TLS context: " + ec.message());
  }
  boost::system::error_code ec;
  // Port 0 lets the system pick a free one, which is read back below; several servers can thus run
  // side by side.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("fakes: cannot listen on 127.0.0.1: " + ec.message());
  port = acceptor.local_endpoint().port();
}

void Server::Impl::start() {
  // The accept loop is spawned before run() starts, because run() returns as soon as the context
  // has no work.
  asio::co_spawn(io, accept_loop(), asio::detached);
  thread = std::thread([this] { io.run(); });
}

// The caller holds `mu`. The whole target with its query goes first, then the path alone, then the
// longest prefix, then the fallback. With prefixes "/d/" and "/d/big", the target "/d/big/1" takes
// the second.
std::shared_ptr<const Route> Server::Impl::route_for(const Request& r) const {
  if (auto it = exact.find(r.target); it != exact.end()) return it->second;
  if (auto it = exact.find(r.path); it != exact.end()) return it->second;
  std::shared_ptr<const Route> best;
  std::size_t best_len = 0;
  for (const auto& [prefix, route] : prefixes) {
    // `!best` lets an empty prefix match, as its length 0 is not greater than the initial
    // best_len.
    if (r.target.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() > best_len)) {
      best = route;
      best_len = prefix.size();
    }
  }
  return best ? best : fallback;
}

std::shared_ptr<const Route> Server::Impl::record(const Request& r) {
  std::shared_ptr<const Route> route;
  {
    // Log entry, in-flight count and route choice share one lock: a test that sees the hit also
    // sees the request in flight, and a route changed after that applies to later requests.
    std::lock_guard lock(mu);
    log.push_back(r);
    ++in_flight;
    if (in_flight > max_in_flight) max_in_flight = in_flight;
    route = route_for(r);
  }
  cv.notify_all();
  return route;
}

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    // A closed acceptor or an aborted accept ends the loop; another error concerns one attempt,
    // and the loop goes on accepting.
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    std::uint64_t id = 0;
    bump([&] {
      // Ids start at 1 and are not reset by clear_record, so they stay distinct over the server's
      // life.
      id = next_connection_id++;
      ++accepted;
      ++open;
    });
    asio::co_spawn(io, connection(std::move(sock), id), asio::detached);
  }
}

awaitable<void> Server::Impl::connection(tcp::socket sock, std::uint64_t id) {
  // Counts the connection down on every way out, including a failed handshake and destruction of a
  // suspended frame. Under TLS the stream is declared later and so destroyed first: the socket is
  // closed before the count drops.
  struct OpenGuard {
    Impl* self;
    ~OpenGuard() { self->bump([this] { --self->open; }); }
  } guard{this};
  // Heads and bodies go out in separate writes; without this, Nagle and the client's delayed ACK
  // hold every second write for about 40 ms.
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (!ssl) {
    co_await serve(sock, id);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  // A failed handshake shows in the accepted count but leaves no request and no client abort.
  if (ec) co_return;
  co_await serve(stream, id);
}

namespace {

Request make_request(io::ReadOutcome&& in, std::uint64_t id) {
  Request r;
  r.method = std::move(in.head.method);
  r.target = std::move(in.head.target);
  r.version = std::move(in.head.version);
  r.headers = std::move(in.head.headers);
  r.body = std::move(in.body);
  // "/a?b=1" gives path "/a" and query "b=1". Without a '?' `q` is npos, and substr then takes the
  // whole target as the path.
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // Taken once the request has been read with its body, so a slow upload arrives at its end.
  r.arrived = Clock::now();
  r.connection_id = id;
  return r;
}

// HTTP/1.0 closes unless the client asks for keep-alive; other versions stay open unless it asks
// for close.
bool client_keeps_alive(const Request& r) {
  auto c = r.header("Connection");
  if (r.version == "HTTP/1.0") return c && wire::iequals(*c, "keep-alive");
  return !(c && wire::iequals(*c, "close"));
}

// Runs on the server thread without `mu`, so a handler may call the server's methods, but one that
// blocks holds up all connections. A thrown std::exception becomes a 500 with its text, so the
// test sees the cause in the answer.
Answer call_handler(const Route& route, const Request& req) {
  try {
    return route.handler(req);
  } catch (const std::exception& e) {
    return Answer::with_status(500, std::string("handler threw: ") + e.what());
  }
}

}  // namespace

template <class Stream>
awaitable<void> Server::Impl::serve(Stream& s, std::uint64_t id) {
  // Both live as long as the connection: the buffer is handed to each read in turn, and the pace
  // carries time still owed from one answer to the next.
  std::string buffer;
  ConnPace pace;
  for (;;) {
    auto in = co_await io::read_request(s, buffer);
    if (in.kind == io::ReadOutcome::closed) break;
    if (in.kind == io::ReadOutcome::malformed) {
      auto bad = Answer::with_status(400, in.error);
      bad.close = true;
      Request none;
      none.method = "GET";
      none.connection_id = id;
      co_await send_answer(s, none, bad, pace);
      break;
    }
    Request req = make_request(std::move(in), id);
    auto route = record(req);
    // Lives for one turn of the loop, so the count drops when the answer has ended in any way. A
    // stalled answer stays in flight until its client leaves.
    struct InFlightGuard {
      Impl* self;
      ~InFlightGuard() { self->bump([this] { --self->in_flight; }); }
    } in_flight_guard{this};
    // A scripted answer is used in place (the route stays alive through `route`); a handler's is kept here.
    Answer handled;
    const Answer* a = &route->answer;
    if (route->handler) {
      handled = call_handler(*route, req);
      a = &handled;
    }
    const Sent sent = co_await send_answer(s, req, *a, pace);
    if (sent != Sent::done) co_return;
    if (a->close || !client_keeps_alive(req)) break;
  }
  io::close(s);
}

// Returns `done` only if the answer went out whole. A client that leaves midway is counted as an
// abort; a scripted reset is the server's own doing and is not.
template <class Stream>
awaitable<Sent> Server::Impl::send_answer(Stream& s, const Request& req, const Answer& a, ConnPace& pace) {
  auto aborted = [this] {
    bump([this] { ++aborts; });
    return Sent::closed;
  };
  if (a.reset_before_head) {
    io::reset(s);
    co_return Sent::closed;
  }
  const bool waited = co_await io::pause_for(s, a.head_delay);
  if (!waited) co_return aborted();

  // The route's body is sent from where it is; only an encoded form is a new string.
  int status = a.status;
  Headers headers = a.headers;
  std::string encoded;
  std::string_view full = a.body;
  if (a.encoding != Encoding::identity) {
    auto coded = a.encoding == Encoding::gzip ? gzip_encode(a.body) : brotli_encode(a.body);
    // If encoding fails, the client gets a 500 with the error text, unencoded and without the
    // Content-Encoding header.
    if (!coded) {
      status = 500;
      encoded = coded.message();
    } else {
      encoded = std::move(coded.value());
      // A header set by the test is kept, so an answer can claim a coding other than the one
      // applied.
      if (!find_header(headers, "Content-Encoding"))
        headers.emplace_back("Content-Encoding", a.encoding == Encoding::gzip ? "gzip" : "br");
    }
    full = encoded;
  }
  // Framing headers set by the test are left as they are, which lets it declare a length that
  // differs from the body.
  bool framed_by_caller = find_header(headers, "Content-Length") || find_header(headers, "Transfer-Encoding");
  if (a.chunked && !framed_by_caller) headers.emplace_back("Transfer-Encoding", "chunked");
  // Uses the full size, before any cut for a stall or reset and also for HEAD: with a body of 100
  // and a stall after 40 the head says 100.
  if (!a.chunked && !framed_by_caller && status != 204 && status != 304 && status >= 200)
    headers.emplace_back("Content-Length", std::to_string(full.size()));
  if (a.close && !find_header(headers, "Connection")) headers.emplace_back("Connection", "close");

  const bool head_sent = co_await io::write_all(s, wire::response_head(status, headers));
  if (!head_sent) co_return aborted();

  bool no_body = req.method == "HEAD" || status == 204 || status == 304 || status < 200;
  std::string_view body = no_body ? std::string_view{} : full;
  // The bounds make a limit beyond the end harmless. If both limits are set, the smaller one cuts
  // the body and the reset below ends it.
  if (a.stall_after) body = body.substr(0, std::min(body.size(), *a.stall_after));
  if (a.reset_after) body = body.substr(0, std::min(body.size(), *a.reset_after));
  // Withholds the closing chunk from a cut body, so the client can tell that it is incomplete, and
  // from answers without a body, where it would be stray bytes.
  bool finish = !a.stall_after && !a.reset_after && !no_body;
  const bool body_sent = co_await send_body(s, req.connection_id, body, a, finish, pace);
  if (!body_sent) co_return aborted();
  if (a.reset_after) {
    io::reset(s);
    co_return Sent::closed;
  }
  if (a.stall_after) {
    // Holds the connection until the client gives up, which counts as an abort.
    co_await io::drain_until_closed(s);
    co_return aborted();
  }
  co_return Sent::done;
}

template <class Stream>
awaitable<bool> Server::Impl::send_body(Stream& s, std::uint64_t id, std::string_view body, const Answer& a,
                                        bool finish, ConnPace& pace) {
  std::uint64_t rate = a.rate;
  if (rate == 0) {
    // Read once per body: a new connection rate applies from the next answer, while the shared
    // rate is looked up again for each slice.
    std::lock_guard lock(mu);
    rate = conn_rate;
  }
  // For an empty body the unit may be 0, but then the loop below does not run.
  std::size_t unit = a.chunk_bytes ? a.chunk_bytes : body.size();
  for (std::size_t off = 0; off < body.size(); off += unit) {
    if (off > 0) {
      const bool waited = co_await io::pause_for(s, a.chunk_delay);
      if (!waited) co_return false;
    }
    std::string_view part = body.substr(off, unit);
    if (a.chunked) {
      char size_line[32];
      // The size is hexadecimal: 26 bytes give "1a". Chunk framing does not go through throttle,
      // so it neither uses up a rate nor counts as body bytes.
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
      const bool sent = co_await io::write_all(s, std::string_view(size_line, static_cast<std::size_t>(n)));
      if (!sent) co_return false;
    }
    // Within a unit, writes of a bounded slice so that any rate limit can pace them.
    std::size_t slice = part.size();
    bool shared_limited;
    {
      // The lock ends with this block, before the next co_await; held across a suspension it would
      // block the test threads and the other connections.
      std::lock_guard lock(mu);
      shared_limited = shared_rate != 0;
      if (shared_limited) slice = std::min(slice, slice_for(shared_rate));
    }
    // With both limits set, the smaller slice serves both.
    if (rate) slice = std::min(slice, slice_for(rate));
    for (std::size_t at = 0; at < part.size(); at += slice) {
      std::string_view bytes = part.substr(at, slice);
      const bool allowed = co_await throttle(s, id, bytes.size(), rate, pace);
      if (!allowed) co_return false;
      const bool sent = co_await io::write_all(s, bytes);
      if (!sent) co_return false;
    }
    if (a.chunked) {
      const bool sent = co_await io::write_all(s, "\r\n");
      if (!sent) co_return false;
    }
  }
  // An empty chunked body consists of this closing chunk alone.
  if (a.chunked && finish) {
    const bool sent = co_await io::write_all(s, "0\r\n\r\n");
    if (!sent) co_return false;
  }
  co_return true;
}

// Waits for this connection's budget, then for the shared one, then records the write. Each budget is
// a virtual clock: a write of n bytes moves it n/rate forward, and a write may not start before it.
template <class Stream>
awaitable<bool> Server::Impl::throttle(Stream& s, std::uint64_t id, std::size_t bytes, std::uint64_t rate,
                                       ConnPace& pace) {
  if (rate) {
    // At 1000 bytes per second, two writes of 500 start at 0 and 500 ms. Taking the later of now
    // and `next` means that idle time earns no credit, so a pause is not followed by a burst.
    auto start = std::max(Clock::now(), pace.next);
    pace.next = start + time_for(bytes, rate);
    const bool waited = co_await io::pause_until(s, start);
    if (!waited) co_return false;
  }
  std::optional<Clock::time_point> shared_start;
  {
    std::lock_guard lock(mu);
    if (shared_rate) {
      // The turn is reserved under the lock and waited for outside it, so connections write in the
      // order they reserved. A client lost while waiting does not give its turn back.
      shared_start = std::max(Clock::now(), shared_next);
      shared_next = *shared_start + time_for(bytes, shared_rate);
    }
  }
  if (shared_start) {
    const bool waited = co_await io::pause_until(s, *shared_start);
    if (!waited) co_return false;
  }
  // Recorded just before the write, once both waits are over, so the marks show the pace as the
  // server kept it.
  bump([&] {
    sends.push_back(SendMark{id, Clock::now(), bytes});
    bytes_sent += bytes;
  });
  co_return true;
}

// ---- Server ----

Server::Server() : impl_(std::make_unique<Impl>(nullptr)) { impl_->start(); }
Server::Server(const TlsIdentity& tls) : impl_(std::make_unique<Impl>(&tls)) { impl_->start(); }

// stop() makes run() return without finishing the coroutines. Their suspended frames are destroyed
// with the io_context, after the join, when no thread can still be running them. A handler in
// progress has to return first.
Server::~Server() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {
std::shared_ptr<const Route> make_route(Answer a) {
  auto r = std::make_shared<Route>();
  r->answer = std::move(a);
  return r;
}
std::shared_ptr<const Route> make_route(Handler h) {
  auto r = std::make_shared<Route>();
  r->handler = std::move(h);
  return r;
}
}  // namespace

// The same pattern again replaces the route. A pattern with a query answers that exact target and
// wins over its path.
void Server::on(std::string pattern, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->exact[std::move(pattern)] = make_route(std::move(answer));
}
void Server::on(std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->exact[std::move(pattern)] = make_route(std::move(handler));
}
// The prefix is compared with the whole target, so it may reach into the query.
void Server::on_prefix(std::string prefix, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixes[std::move(prefix)] = make_route(std::move(answer));
}
void Server::on_prefix(std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixes[std::move(prefix)] = make_route(std::move(handler));
}
void Server::otherwise(Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = make_route(std::move(answer));
}
// Brings back the 404 fallback of a new server; the record and the rates stay.
void Server::clear_routes() {
  std::lock_guard lock(impl_->mu);
  impl_->exact.clear();
  impl_->prefixes.clear();
  impl_->fallback = make_route(Answer::with_status(404, "not found"));
}

// 0 means no limit.
void Server::set_connection_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(impl_->mu);
  impl_->conn_rate = bytes_per_second;
}
// 0 means no limit. Waiting time already reserved at the old rate is kept.
void Server::set_shared_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(impl_->mu);
  impl_->shared_rate = bytes_per_second;
}

std::uint16_t Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->ssl != nullptr; }
std::string Server::origin() const { return url_for_host("127.0.0.1", ""); }
std::string Server::url(std::string_view target) const { return url_for_host("127.0.0.1", target); }
// Puts any host name before this server's port, for clients that reach it by name. The target is
// appended as it is and should begin with "/".
std::string Server::url_for_host(std::string_view host, std::string_view target) const {
  return std::string(tls() ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(target);
}

// Counts since the last clear_record, as do the other totals below.
std::size_t Server::hits(std::string_view pattern) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += matches(pattern, r);
  return n;
}
std::size_t Server::total_hits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}
// Returns a copy, which stays valid while the server goes on logging.
std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
std::size_t Server::in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->in_flight;
}
std::size_t Server::max_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->max_in_flight;
}
std::size_t Server::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}
std::size_t Server::connections_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}
// Clients that left during an answer; one that closes between requests is not counted.
std::size_t Server::client_aborts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->aborts;
}
std::uint64_t Server::body_bytes_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bytes_sent;
}
std::vector<SendMark> Server::sends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sends;
}
void Server::clear_record() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  impl_->sends.clear();
  // Requests still being answered remain in flight, so the peak restarts from them. `in_flight`
  // and `open` are not zeroed, because the guards will still count them down and an unsigned 0
  // would wrap.
  impl_->max_in_flight = impl_->in_flight;
  impl_->accepted = 0;
  impl_->aborts = 0;
  impl_->bytes_sent = 0;
}

// Satisfied by n or more, including hits logged before the call.
bool Server::wait_for_hits(std::string_view pattern, std::size_t n, Millis timeout) const {
  return impl_->wait(timeout, [&] {
    std::size_t k = 0;
    for (const auto& r : impl_->log) k += matches(pattern, r);
    return k >= n;
  });
}
bool Server::wait_for_total_hits(std::size_t n, Millis timeout) const {
  return impl_->wait(timeout, [&] { return impl_->log.size() >= n; });
}
bool Server::wait_for_client_aborts(std::size_t n, Millis timeout) const {
  return impl_->wait(timeout, [&] { return impl_->aborts >= n; });
}
// Waits for exactly n, as this count falls as well as rises; 0 waits until the connections have
// ended.
bool Server::wait_for_connections_open(std::size_t n, Millis timeout) const {
  return impl_->wait(timeout, [&] { return impl_->open == n; });
}
// Also an exact count; 0 waits until no answer is being sent.
bool Server::wait_for_in_flight(std::size_t n, Millis timeout) const {
  return impl_->wait(timeout, [&] { return impl_->in_flight == n; });
}

}  // namespace kq::fakes
