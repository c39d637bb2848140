#pragma once
// A forward HTTP proxy on 127.0.0.1 for route tests: absolute-form requests and CONNECT tunnels,
// with host names pinned by the test so "api.test" reaches a loopback server without DNS. It never
// connects anywhere but 127.0.0.1.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kq::fakes {

struct ProxyRequest {
  std::string method;  // "GET", "CONNECT", ...
  std::string target;  // "http://api.test:8080/x" or "api.test:443"
  std::optional<std::string> proxy_authorization;
  std::chrono::steady_clock::time_point arrived;
  std::uint64_t connection_id = 0;
};

class Proxy {
 public:
  Proxy();
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // `host` (case-insensitive) now means 127.0.0.1:`port`, whatever port the request named.
  // "127.0.0.1" and "localhost" always mean 127.0.0.1 at the requested port; any other unpinned
  // name is answered 502.
  void pin(std::string host, std::uint16_t port);

  // Answer every request with this status (e.g. 502, 407) instead of forwarding; nullopt forwards.
  void answer_all(std::optional<int> status);
  // Close the listener: further connects are refused. Open connections stay.
  void refuse_connections();

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  std::vector<ProxyRequest> requests() const;
  std::size_t hits() const;
  bool wait_for_hits(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::fakes
