#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: answers per path, slow and
// broken transfers on request, and a record of what the client did. It runs its own io_context on
// its own thread; every member function may be called from any thread while it runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/tls.h"

namespace kq::fakes {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

enum class Encoding { identity, gzip, br };

// One scripted answer. Fields are public; the member functions are chainable shorthands:
//   server.on("/a", Answer::ok("hello").gzip().delay(Millis(50)));
struct Answer {
  int status = 200;
  Headers headers;          // sent as given, after the status line
  std::string body;         // the identity body; compressed on the way out when `encoding` says so
  Encoding encoding = Encoding::identity;  // sets Content-Encoding and compresses
  Millis head_delay{0};     // wait before the status line is sent
  bool chunked = false;     // Transfer-Encoding: chunked (else Content-Length, unless a header gives one)
  std::size_t chunk_bytes = 0;  // body bytes per write (and per chunk when chunked); 0 = all at once
  Millis chunk_delay{0};    // pause between two writes of the body
  // Send the head and this many body bytes, then nothing until the client closes or the server stops.
  std::optional<std::size_t> stall_after;
  bool reset_before_head = false;          // read the request, then RST without answering
  std::optional<std::size_t> reset_after;  // send the head and this many body bytes, then RST
  std::uint64_t rate = 0;   // this answer's own limit in body bytes per second; 0 = none
  bool close = false;       // Connection: close, and close after the answer

  static Answer ok(std::string body, std::string content_type = "text/plain");
  static Answer json(std::string body);
  static Answer with_status(int status, std::string body = {});
  static Answer redirect(int status, std::string location);

  Answer& header(std::string name, std::string value);
  Answer& gzip();
  Answer& br();
  Answer& delay(Millis before_head);
  Answer& chunks(std::size_t bytes_per_chunk, Millis between = Millis(0));  // chunked transfer
  Answer& paced(std::size_t bytes_per_write, Millis between);              // keeps Content-Length
  Answer& stall(std::size_t after_body_bytes);
  Answer& reset_early();
  Answer& reset_after_head(std::size_t after_body_bytes = 0);
  Answer& limit_rate(std::uint64_t bytes_per_second);
  Answer& close_after();
};

// A request as it arrived. Malformed requests (bad request line, header line or framing, a head over
// 64 KiB, a body over 64 MiB) are answered 400 and closed, and are not recorded.
struct Request {
  std::string method;
  std::string target;  // as sent: "/p?q" (or an absolute form when a client sent one)
  std::string path;    // target up to '?'
  std::string query;   // after '?', without it; empty when none
  std::string version; // "HTTP/1.1"
  Headers headers;
  std::string body;    // decoded from Content-Length or chunked framing
  Clock::time_point arrived;  // when the whole request (head and body) had been read
  std::uint64_t connection_id = 0;  // 1, 2, ... in accept order

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// Called on the server's own thread for each matching request; it should answer quickly (use the
// Answer's delays to be slow). An exception it throws becomes a 500 answer with its text.
using Handler = std::function<Answer(const Request&)>;

// One write of body bytes, for checking the bandwidth limits from the server's own record.
struct SendMark {
  std::uint64_t connection_id = 0;
  Clock::time_point at;  // just before the bytes were handed to the socket
  std::size_t bytes = 0;
};

class Server {
 public:
  Server();                                   // http://127.0.0.1:<ephemeral>
  explicit Server(const TlsIdentity& tls);    // https, same scripted answers
  ~Server();                                  // stops and closes every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes. A pattern with '?' matches the whole target, one without matches the path; exact routes
  // win over prefixes, the longest prefix wins. Replacing a route affects requests that arrive later.
  void on(std::string pattern, Answer answer);
  void on(std::string pattern, Handler handler);
  void on_prefix(std::string prefix, Answer answer);
  void on_prefix(std::string prefix, Handler handler);
  void otherwise(Answer answer);  // when nothing matches; 404 "not found" by default
  void clear_routes();

  // Limits in body bytes per second; 0 = none. The connection limit applies to each connection on
  // its own (an Answer's own `rate` overrides it) and is read when an answer starts; the shared limit
  // is one budget for all of them and applies from the next write.
  void set_connection_rate(std::uint64_t bytes_per_second);
  void set_shared_rate(std::uint64_t bytes_per_second);

  std::uint16_t port() const;
  bool tls() const;
  std::string origin() const;                 // "http://127.0.0.1:PORT" (https for TLS)
  std::string url(std::string_view target) const;  // origin() + target
  std::string url_for_host(std::string_view host, std::string_view target) const;  // "http://host:PORT/..."

  // Record.
  std::size_t hits(std::string_view pattern) const;  // same matching as an exact route
  std::size_t total_hits() const;
  std::vector<Request> requests() const;       // every request so far, in arrival order
  std::size_t in_flight() const;               // requests whose answer is not finished
  std::size_t max_in_flight() const;
  std::size_t connections_accepted() const;
  std::size_t connections_open() const;
  // Answers that the client abandoned: it closed (or reset) the connection before the answer was
  // completely sent, including during a stall or a delay.
  std::size_t client_aborts() const;
  std::uint64_t body_bytes_sent() const;
  std::vector<SendMark> sends() const;
  void clear_record();  // forget requests, hits, sends and counters (not routes or limits)

  // Wait until the condition holds or the time is up; true when it holds.
  bool wait_for_hits(std::string_view pattern, std::size_t n, Millis timeout) const;
  bool wait_for_total_hits(std::size_t n, Millis timeout) const;
  bool wait_for_client_aborts(std::size_t n, Millis timeout) const;
  bool wait_for_connections_open(std::size_t n, Millis timeout) const;  // exactly n open
  bool wait_for_in_flight(std::size_t n, Millis timeout) const;         // exactly n in flight

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::fakes
