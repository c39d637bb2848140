#pragma once
// The loopback world of the update tests: a TLS release service whose CA the direct client trusts, a
// plain one reachable under a name that is not loopback (so the proxy route is taken first), a proxy,
// and a private data folder. Started on first use, before any client is built.
#include <cstdint>
#include <filesystem>
#include <string>

#include <memory>

#include "fakes/proxy.h"
#include "fakes/release_service.h"
#include "platform/internet_settings.h"
#include "platform/result.h"
#include "rt/task.h"

namespace kq::update::testing {

// A name that is not loopback (so the proxy route is taken first) for the TLS service.
inline constexpr const char* kTlsRoutedHost = "dl.test";

struct UpdateWorld {
  fakes::ReleaseService& tls;    // https://127.0.0.1:PORT, also https://dl.test:PORT through the pinned name
  fakes::ReleaseService& plain;  // http://releases.test:PORT through the pinned name
  fakes::Proxy& proxy;           // knows releases.test
  std::uint16_t closed_port;     // nothing listens here
  std::filesystem::path data_root;  // LOCALAPPDATA of the test process
};

UpdateWorld& update_world();

// "http://HOST:PORT" of the plain service; HOST is "releases.test", "mirror.test" or "unread.test"
// (each test takes its own, so one test's remembered route never steers another's).
std::string routed_base(const std::string& host);

// A small file that passes this machine's program check: the running executable's ELF header
// followed by `size` - 20 filler bytes.
std::string program_bytes(std::size_t size);

// The process-wide proxy settings point at the test proxy while the object lives.
class ProxySettings {
 public:
  ProxySettings();
  ~ProxySettings();
  ProxySettings(const ProxySettings&) = delete;
  ProxySettings& operator=(const ProxySettings&) = delete;

 private:
  std::shared_ptr<platform::MemoryInternetSettings> settings_;
};

// Runs an asynchronous step to its end on the run time; a task that did not end gives its error.
template <class T>
Result<T> run_to_end(rt::Async<Result<T>> work) {
  Result<Result<T>> ended = rt::block_on(std::move(work));
  if (!ended) return ended.error();
  return std::move(ended).value();
}

// The running machine's architecture name (uname), as the asset rules use it.
std::string machine_name();

}  // namespace kq::update::testing
