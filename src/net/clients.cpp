/*
 * Builds and shares the HTTP clients from one locked set of tuning values. The direct client takes
 * a copy of the tuning on its first use and closes it to later changes, so set_client_tuning has
 * to run before that. Proxy clients are built on demand from the tuning of the moment, and a cache
 * keeps the last one together with its address. Handles are shared, so replacing the cached client
 * does not end requests of callers that still hold the old one.
 */
#include "net/clients.h"

#include <cstdio>
#include <cstdlib>

namespace kq::net {
namespace {

// One mutex guards both the values and the flag that closes them.
struct TuningSlot {
  std::mutex mutex;
  ClientTuning tuning;
  bool direct_built = false;
};

TuningSlot& tuning_slot() {
  static TuningSlot slot;
  return slot;
}

ClientTuning current_tuning() {
  auto& slot = tuning_slot();
  std::lock_guard lock(slot.mutex);
  return slot.tuning;
}

ClientHandle build_direct_client() {
  auto& slot = tuning_slot();
  ClientTuning tuning;
  {
    std::lock_guard lock(slot.mutex);
    // Set under the same lock as the copy below: a concurrent set_client_tuning either lands
    // before the copy and is used, or sees the flag and is refused.
    slot.direct_built = true;
    tuning = slot.tuning;
  }
  http::ClientConfig config{.connect_timeout = tuning.direct_connect_timeout,
                            .request_timeout = tuning.direct_request_timeout,
                            .max_idle_per_host = tuning.direct_max_idle_per_host,
                            .proxy = std::nullopt,
                            .resolve = tuning.resolve,
                            .extra_ca_file = tuning.extra_ca_file};
  auto client = http::Client::create(http::shared_engine(), std::move(config));
  if (!client) {
    // Nothing can go out without it: end at once rather than limp on.
    std::fputs("直连客户端构建失败\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  return std::move(client).value();
}

}  // namespace

bool set_client_tuning(ClientTuning tuning) {
  auto& slot = tuning_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.direct_built) return false;
  slot.tuning = std::move(tuning);
  return true;
}

const ClientHandle& DIRECT_CLIENT() {
  static const ClientHandle client = build_direct_client();
  return client;
}

kq::Result<ClientHandle> build_proxy_client(const std::string& proxy_address) {
  ClientTuning tuning = current_tuning();
  http::ClientConfig config{.connect_timeout = tuning.proxy_connect_timeout,
                            .request_timeout = tuning.proxy_request_timeout,
                            .max_idle_per_host = tuning.proxy_max_idle_per_host,
                            .proxy = proxy_address,
                            .resolve = std::move(tuning.resolve),
                            .extra_ca_file = std::move(tuning.extra_ca_file)};
  return http::Client::create(http::shared_engine(), std::move(config));
}

ClientHandle ProxyClientCache::find(std::string_view proxy_address) const {
  std::lock_guard lock(mutex_);
  return client_ && address_ == proxy_address ? client_ : nullptr;
}

void ProxyClientCache::store(std::string proxy_address, ClientHandle client) {
  // Declared before the lock because locals are destroyed in reverse order. With the two lines
  // swapped, the last handle to the old client could be released while the mutex is held.
  ClientHandle replaced;  // released after the unlock
  std::lock_guard lock(mutex_);
  address_ = std::move(proxy_address);
  replaced = std::exchange(client_, std::move(client));
}

std::optional<std::string> ProxyClientCache::held_address() const {
  std::lock_guard lock(mutex_);
  // The handle, not the address text, tells whether a pair is held.
  if (!client_) return std::nullopt;
  return address_;
}

ProxyClientCache& PROXY_CLIENT_CACHE() {
  static ProxyClientCache cache;
  return cache;
}

ClientHandle proxy_client_for(const std::string& proxy_address) {
  // Lookup and store lock separately, with the build between them unlocked. Two threads that both
  // miss each build a client; the later store stays cached and both callers keep a working handle.
  if (ClientHandle cached = PROXY_CLIENT_CACHE().find(proxy_address)) return cached;
  auto built = build_proxy_client(proxy_address);
  if (!built) return nullptr;
  ClientHandle client = std::move(built).value();
  PROXY_CLIENT_CACHE().store(proxy_address, client);
  return client;
}

}  // namespace kq::net
