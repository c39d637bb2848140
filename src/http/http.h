#pragma once
// The HTTP engine: libcurl's multi interface driven by one engine thread, awaitable from coroutines.
//
//   http::Engine engine;                                   // or http::shared_engine()
//   auto client = http::Client::create(engine, {.connect_timeout = 3s, .request_timeout = 8s});
//   http::Request req{.url = "https://example.test/list"};
//   http::Outcome out = co_await (*client)->fetch(std::move(req));
//
// Inside a coroutine, name the Request as above: g++ 12 miscompiles a Request{...} temporary written
// inside the co_await expression (it is destroyed from a stale copy).
//   if (out) use(out->status, out->body); else log(out.failure().text);
//
// Only http and https are spoken, also on redirects (at most 10 are followed); TLS is always verified.
// Every client sends "Accept: */*" and "Accept-Encoding: gzip,br" (bodies decoded) unless the request
// carries a header of the same name, and no User-Agent unless the request sets one. A client uses its
// explicit proxy for every scheme or no proxy at all; the environment's proxy variables never apply.
//
// Cancelling the awaiting operation (Asio cancellation slot, e.g. aborting the rt task) ends the
// transfer at once: its connection is closed and the operation completes with FailureKind::kStopped.
// Failure texts never carry the request address, credentials, host, port or elapsed times.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/result.h"

namespace kq::http {

using Millis = std::chrono::milliseconds;

struct Header {
  std::string name{};
  std::string value{};
};

// The head of the final answer (after redirects).
struct Head {
  int status = 0;
  std::vector<Header> headers{};            // in arrival order, names as sent
  std::string content_type{};               // raw bytes of the Content-Type value; empty when absent
  std::optional<std::uint64_t> content_length{};  // none when absent or when a content encoding was decoded
  std::string final_url{};

  // First header of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response : Head {
  std::string body{};  // the whole (decoded) body for BodyMode::kWhole; empty otherwise
};

enum class FailureKind {
  kRefusedScheme,  // not http/https (before any I/O, or a redirect to another scheme)
  kBadRequest,     // an address curl cannot use, a bad header
  kConnect,        // no connection (refused, name not resolved, TLS failure, connect time-out)
  kTransport,      // the connection was made but no head arrived (includes the request time-out)
  kBody,           // the head arrived, the body did not (includes the request time-out)
  kTooLarge,       // the body is longer than the request's size limit
  kStopped,        // the caller stopped: cancellation, on_head or on_chunk answered false
  kShutdown,       // the engine is shut down
};

struct Failure {
  FailureKind kind = FailureKind::kTransport;
  bool timed_out = false;   // a connect time-out (kind kConnect) or the request's time limit
  std::string text{};       // short, without address, host, port, credentials or times
  std::optional<Head> head{};  // set when the head had arrived

  bool connect_timeout() const { return timed_out && kind == FailureKind::kConnect; }
  bool request_timeout() const { return timed_out && kind != FailureKind::kConnect; }
};

// A response or the failure that ended the request.
class [[nodiscard]] Outcome {
 public:
  Outcome(Response r) : v_(std::move(r)) {}
  Outcome(Failure f) : v_(std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  Response& value() & { return std::get<0>(v_); }
  const Response& value() const& { return std::get<0>(v_); }
  Response&& value() && { return std::get<0>(std::move(v_)); }
  Response* operator->() { return &value(); }
  const Response* operator->() const { return &value(); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<Response, Failure> v_;
};

enum class Method { kGet, kHead, kPost };

enum class BodyMode {
  kWhole,     // gather the body into Response::body, at most body_limit bytes
  kStream,    // hand each chunk to on_chunk as it arrives (at most body_limit bytes in all)
  kHeadOnly,  // stop after the head: the body is never read
};

inline constexpr std::size_t kDefaultBodyLimit = 32u << 20;

struct Request {
  std::string url{};
  Method method = Method::kGet;
  std::vector<Header> headers{};     // a header named like a default one replaces it
  std::optional<Millis> time_limit{};  // replaces the client's request timeout; connect timeout stays
  std::string post_body{};           // sent with Method::kPost
  BodyMode body_mode = BodyMode::kWhole;
  // A body longer than this fails with kTooLarge: at once when Content-Length says so, else when the
  // chunk that crosses the limit arrives; nothing past the limit is read.
  std::size_t body_limit = kDefaultBodyLimit;
  // Both run on the engine thread: keep them short and non-blocking. Answering false stops the
  // transfer (kStopped).
  std::function<bool(const Head&)> on_head{};
  std::function<bool(std::string_view chunk)> on_chunk{};  // BodyMode::kStream
  // Speak HTTP/1.1 only: parallel requests to one host then get TCP connections of their own instead
  // of sharing one multiplexed HTTP/2 connection.
  bool http1_only = false;
};

struct ClientConfig {
  Millis connect_timeout{3000};
  Millis request_timeout{8000};  // the whole request, body included
  std::size_t max_idle_per_host = 64;
  // "http://host:port" or "https://host:port" (scheme optional, "http" assumed; user:password@
  // allowed) used for every scheme; none for a direct client.
  std::optional<std::string> proxy{};
  // Test seams: names pinned to addresses ("name:port:127.0.0.1"), an extra trusted CA file (PEM).
  std::vector<std::string> resolve{};
  std::string extra_ca_file{};
};

class Engine;

namespace detail {
struct ClientCore;
struct EngineCore;
void start_fetch(const std::shared_ptr<ClientCore>& core, Request request, boost::asio::any_io_executor ex,
                 boost::asio::any_completion_handler<void(Outcome)> handler);
}  // namespace detail

// A client: settings plus its own connection pool, shared by handle between threads.
class Client {
 public:
  // Fails when the proxy address is unusable or the settings are out of range.
  static kq::Result<std::shared_ptr<Client>> create(Engine& engine, ClientConfig config);

  const ClientConfig& config() const;

  // Sends the request; completes on the caller's executor.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto fetch(Request request, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(Outcome)>(
        [core = core_](auto handler, Request req) {
          // The concrete executor, taken before the handler is type-erased, is where it completes.
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
          detail::start_fetch(core, std::move(req), std::move(ex), std::move(handler));
        },
        token, std::move(request));
  }

  explicit Client(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

// The engine thread. Destruction shuts it down.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends every running transfer with kShutdown, closes every connection and joins the thread. Later
  // requests fail with kShutdown at once. Idempotent; never call it from the engine thread.
  void shutdown();

  const std::shared_ptr<detail::EngineCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::EngineCore> core_;
};

// The process-wide engine, started on first use.
Engine& shared_engine();

}  // namespace kq::http
