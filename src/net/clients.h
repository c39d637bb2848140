#pragma once
// The two kinds of shared HTTP client that routes use: the one direct client of the process and the
// proxy client built for the current proxy address (kept in PROXY_CLIENT_CACHE, at most one).
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace kq::net {

// "User-Agent" of catalogue, cover, parse-API and probe requests.
inline constexpr const char* BROWSER_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";

using ClientHandle = std::shared_ptr<http::Client>;

// The settings of both clients. The defaults are the production values; tests pin names to
// 127.0.0.1 and trust their own CA through the last two fields.
struct ClientTuning {
  http::Millis direct_connect_timeout{3000};
  http::Millis direct_request_timeout{8000};
  std::size_t direct_max_idle_per_host = 64;
  http::Millis proxy_connect_timeout{6000};
  http::Millis proxy_request_timeout{12000};
  std::size_t proxy_max_idle_per_host = 32;
  std::vector<std::string> resolve;  // "name:port:127.0.0.1" entries for both clients
  std::string extra_ca_file;
};

// Replaces the tuning. The direct client is built once with the tuning of that moment, so call this
// before the first use of DIRECT_CLIENT; proxy clients built later use the new tuning. Answers false
// (and changes nothing) once the direct client exists.
bool set_client_tuning(ClientTuning tuning);

// The shared direct client, built on first use (concurrent first users wait for the one build).
// When it cannot be built the process ends at once with "直连客户端构建失败" on standard error.
const ClientHandle& DIRECT_CLIENT();

// A new client with the proxy settings for `proxy_address`, used for every scheme. Fails when the HTTP
// client refuses the address.
kq::Result<ClientHandle> build_proxy_client(const std::string& proxy_address);

// The one (proxy address, proxy client) pair of the process. The lock is held only to compare and
// copy a handle or to store a pair, never while a client is built.
class ProxyClientCache {
 public:
  // The client built for exactly this address (byte for byte), or nullptr.
  ClientHandle find(std::string_view proxy_address) const;
  // Replaces whatever pair is held.
  void store(std::string proxy_address, ClientHandle client);
  // The address of the held pair, or none.
  std::optional<std::string> held_address() const;

 private:
  mutable std::mutex mutex_;
  std::string address_;
  ClientHandle client_;
};

ProxyClientCache& PROXY_CLIENT_CACHE();

// The cached client for `proxy_address`, else a newly built one that then replaces the cached pair;
// nullptr (and nothing cached) when the address is refused.
ClientHandle proxy_client_for(const std::string& proxy_address);

}  // namespace kq::net
