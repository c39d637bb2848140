#include "fakes/proxy.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakes/detail/io.h"
#include "fakes/detail/wire.h"

namespace kq::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using io::awaitable;
using io::use_tuple;

namespace {

constexpr auto kUpstreamConnectLimit = std::chrono::seconds(5);

// Changes ASCII letters only. Pinned names and requested hosts both pass through here, so they
// match regardless of case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

struct Authority {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "host" (default port); "[...]" literals are not served here.
std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
  Authority a;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    a.host = lower(text);
    a.port = default_port;
  } else {
    a.host = lower(text.substr(0, colon));
    auto digits = text.substr(colon + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), a.port);
    // Requires digits up to the end, so "host:", "host:80x" and "host:70000" are refused, as is
    // port 0.
    if (ec != std::errc() || p != digits.data() + digits.size() || a.port == 0) return std::nullopt;
  }
  if (a.host.empty()) return std::nullopt;
  return a;
}

struct AbsoluteTarget {
  Authority authority;
  std::string origin_form;  // "/path?query"
};

std::optional<AbsoluteTarget> parse_absolute(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !wire::iequals(target.substr(0, scheme.size()), scheme)) return std::nullopt;
  auto rest = target.substr(scheme.size());
  auto slash = rest.find_first_of("/?");
  // Without a slash or question mark the position is npos, and substr then takes the whole rest as
  // the authority.
  auto authority = parse_authority(rest.substr(0, slash), 80);
  if (!authority) return std::nullopt;
  AbsoluteTarget t{*authority, slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
  if (t.origin_form[0] == '?') t.origin_form.insert(0, "/");
  return t;
}

// Names headers that concern one connection only, dropped from requests and answers alike.
// Transfer-Encoding is not among them: an answer's body is relayed with its framing untouched,
// while forward() drops that header from requests itself.
bool hop_by_hop(std::string_view name) {
  for (auto h : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "TE", "Upgrade", "Expect"})
    if (wire::iequals(name, h)) return true;
  return false;
}

std::string simple_answer(int status, std::string_view body, bool close) {
  // Sent for an empty body too, so a client that keeps the connection knows where the answer ends.
  Headers h{{"Content-Length", std::to_string(body.size())}};
  if (close) h.emplace_back("Connection", "close");
  return wire::response_head(status, h) + std::string(body);
}

// Copies from `from` to `to` until `from` ends, then ends the sending side of `to`.
awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    const bool sent = co_await io::write_all(to, std::string_view(buf, n));
    if (!sent) break;
  }
  boost::system::error_code ignored;
  // Only the sending side is closed, so the peer sees the end while the opposite direction can
  // still carry data.
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

struct Proxy::Impl {
  // Guards pins, answer_all, log and next_connection_id. It must not be held across a co_await,
  // since another coroutine on the same thread could then block on it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::uint16_t> pins;
  // While unset, requests are relayed normally.
  std::optional<int> answer_all;
  std::vector<ProxyRequest> log;
  std::uint64_t next_connection_id = 1;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  Impl();
  awaitable<void> accept_loop();
  awaitable<void> connection(tcp::socket client, std::uint64_t id);
  std::optional<std::uint16_t> resolve(const Authority& a) const;
  awaitable<std::optional<tcp::socket>> connect_upstream(const Authority& a);
  awaitable<void> tunnel(tcp::socket& client, const Authority& a, std::string& buffered);
  awaitable<void> forward(tcp::socket& client, const io::ReadOutcome& in, const AbsoluteTarget& t);
};

Proxy::Impl::Impl() {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error. The throw
  // happens before any thread exists.
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("fakes: proxy cannot listen on 127.0.0.1: " + ec.message());
  port = acceptor.local_endpoint().port();
}

std::optional<std::uint16_t> Proxy::Impl::resolve(const Authority& a) const {
  std::lock_guard lock(mu);
  // A pin replaces the requested port as well: with "a.test" pinned to 9000, "a.test:443" goes to
  // 9000. Pins are looked up first, so one for localhost wins over the rule below; any other host
  // has no route and gets a 502.
  if (auto it = pins.find(a.host); it != pins.end()) return it->second;
  if (a.host == "127.0.0.1" || a.host == "localhost") return a.port;
  return std::nullopt;
}

awaitable<void> Proxy::Impl::accept_loop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // Closing the acceptor ends the loop; after other errors it goes on accepting.
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      // Requests with the same id came over the same client connection.
      id = next_connection_id++;
    }
    asio::co_spawn(io, connection(std::move(sock), id), asio::detached);
  }
}

awaitable<std::optional<tcp::socket>> Proxy::Impl::connect_upstream(const Authority& a) {
  using namespace asio::experimental::awaitable_operators;
  auto port_number = resolve(a);
  if (!port_number) co_return std::nullopt;
  tcp::socket upstream(io);
  asio::steady_timer limit(io, kUpstreamConnectLimit);
  auto done = co_await (upstream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *port_number),
                                               use_tuple) ||
                        limit.async_wait(use_tuple));
  // Index 1 means the time limit won. Otherwise the inner get takes the connect's tuple out of the
  // variant and the outer one its error code.
  if (done.index() != 0 || std::get<0>(std::get<0>(done))) co_return std::nullopt;
  boost::system::error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);
  co_return std::optional<tcp::socket>(std::move(upstream));
}

awaitable<void> Proxy::Impl::connection(tcp::socket client, std::uint64_t id) {
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);  // relayed writes are small and separate
  // Outlives the loop rounds, since it may already hold the start of the next request.
  std::string buffer;
  for (;;) {
    auto in = co_await io::read_request(client, buffer);
    if (in.kind == io::ReadOutcome::closed) co_return;
    if (in.kind == io::ReadOutcome::malformed) {
      co_await io::write_all(client, simple_answer(400, in.error, true));
      co_return;
    }
    std::optional<int> fixed;
    {
      std::lock_guard lock(mu);
      // Logged before anything is answered, so a client that has its answer can count on finding
      // the request in the log.
      log.push_back(ProxyRequest{in.head.method, in.head.target, find_header(in.head.headers, "Proxy-Authorization"),
                                 Clock::now(), id});
      // Copied under the lock, so a change made meanwhile applies from the next request on.
      fixed = answer_all;
    }
    cv.notify_all();
    bool is_connect = in.head.method == "CONNECT";
    if (fixed) {
      const bool sent = co_await io::write_all(client, simple_answer(*fixed, "", is_connect));
      // A fixed answer to CONNECT ends the connection; after any other request the client may send
      // the next one.
      if (!sent || is_connect) co_return;
      continue;
    }
    if (is_connect) {
      // A CONNECT target without a port means 443, an absolute http target 80.
      auto authority = parse_authority(in.head.target, 443);
      if (!authority) {
        co_await io::write_all(client, simple_answer(400, "bad CONNECT target", true));
        co_return;
      }
      co_await tunnel(client, *authority, buffer);
      co_return;
    }
    auto target = parse_absolute(in.head.target);
    if (!target) {
      co_await io::write_all(client, simple_answer(400, "not an absolute http target", true));
      co_return;
    }
    co_await forward(client, in, *target);
    co_return;
  }
}

awaitable<void> Proxy::Impl::tunnel(tcp::socket& client, const Authority& a, std::string& buffered) {
  using namespace asio::experimental::awaitable_operators;
  auto upstream = co_await connect_upstream(a);
  if (!upstream) {
    co_await io::write_all(client, simple_answer(502, "cannot reach " + a.host, true));
    co_return;
  }
  const bool established = co_await io::write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  if (!established) co_return;
  // Bytes the client sent right behind the CONNECT head, such as an early TLS hello, were read
  // along with it and must go first to keep the stream in order.
  if (!buffered.empty()) {
    const bool passed_on = co_await io::write_all(*upstream, buffered);
    if (!passed_on) co_return;
  }
  // Waits until both directions have ended; when one side finishes, the other keeps flowing.
  co_await (pump(client, *upstream) && pump(*upstream, client));
}

// Forwards one request with Connection: close and relays the answer; the client connection closes
// after it, which keeps the relay free of response framing.
awaitable<void> Proxy::Impl::forward(tcp::socket& client, const io::ReadOutcome& in, const AbsoluteTarget& t) {
  auto upstream = co_await connect_upstream(t.authority);
  if (!upstream) {
    co_await io::write_all(client, simple_answer(502, "cannot reach " + t.authority.host, true));
    co_return;
  }
  std::string request = in.head.method + " " + t.origin_form + " HTTP/1.1\r\n";
  // read_request has already removed any chunked framing, so both framing headers are dropped and
  // the length is stated anew from the decoded body.
  for (const auto& [k, v] : in.head.headers)
    if (!hop_by_hop(k) && !wire::iequals(k, "Transfer-Encoding") && !wire::iequals(k, "Content-Length"))
      request += k + ": " + v + "\r\n";
  // An explicit length of 0 is kept, while a request that had neither body nor length gets none.
  if (!in.body.empty() || find_header(in.head.headers, "Content-Length"))
    request += "Content-Length: " + std::to_string(in.body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + in.body;
  const bool request_sent = co_await io::write_all(*upstream, request);
  if (!request_sent) co_return;

  std::string head_buf;
  char chunk[16384];
  std::optional<std::size_t> end;
  while (!(end = wire::head_end(head_buf))) {
    auto [ec, n] = co_await upstream->async_read_some(asio::buffer(chunk), use_tuple);
    if (ec || head_buf.size() > wire::kHeadLimit) {
      co_await io::write_all(client, simple_answer(502, "upstream answered no head", true));
      co_return;
    }
    head_buf.append(chunk, n);
  }
  // Rewrite the head so the client does not keep this connection.
  std::string_view head(head_buf.data(), *end - 2);
  std::string out;
  std::size_t pos = 0;
  while (pos < head.size()) {
    // head still includes the line end of its last header, so every search finds one and eol is a
    // real position.
    auto eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    if (colon != std::string_view::npos && hop_by_hop(line.substr(0, colon))) continue;
    out.append(line).append("\r\n");
  }
  out += "Connection: close\r\n\r\n";
  // Appends what follows the head in head_buf: body bytes that arrived in the same reads.
  out.append(head_buf, *end);
  const bool head_sent = co_await io::write_all(client, out);
  if (!head_sent) co_return;
  // The upstream was asked to close after its answer, and that close ends the relay.
  co_await pump(*upstream, client);
}

Proxy::Proxy() : impl_(std::make_unique<Impl>()) {
  // Queued before run() starts, since an io_context without work returns from run() at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Proxy::~Proxy() {
  // Open connections are abandoned, not finished. The join must come before impl_ is destroyed,
  // because the thread still uses it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Proxy::pin(std::string host, std::uint16_t port) {
  std::lock_guard lock(impl_->mu);
  // Pinning a host again replaces its port.
  impl_->pins[lower(host)] = port;
}

void Proxy::answer_all(std::optional<int> status) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_all = status;
}

void Proxy::refuse_connections() {
  std::promise<void> closed;
  auto done = closed.get_future();
  // The acceptor belongs to the proxy thread, so it is closed there. The wait keeps closed alive
  // for the handler and means new connects are refused once this returns; connections already
  // accepted go on. Calling this from the proxy thread would deadlock.
  asio::post(impl_->io, [this, &closed] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    closed.set_value();
  });
  done.wait();
}

std::uint16_t Proxy::port() const { return impl_->port; }
std::string Proxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ProxyRequest> Proxy::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, which stays valid while the proxy goes on logging.
  return impl_->log;
}
std::size_t Proxy::hits() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}
bool Proxy::wait_for_hits(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The log only grows, so n counts from construction on, not from this call. It returns at once
  // if n requests are already there, and false if the time runs out first.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

}  // namespace kq::fakes
