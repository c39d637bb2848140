#pragma once
// The loopback world of the download tests: one origin server, a proxy that reaches it under names
// that are not loopback (so the proxy route is taken), the direct client pinned to the same names,
// in-memory Internet Settings, stores in temporary folders, and timing scaled down.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fakes/proxy.h"
#include "fakes/server.h"
#include "net/settings_fixture.h"
#include "platform/internet_settings.h"
#include "platform/result.h"
#include "segfast/store/store.h"

namespace kq::segfast::testing {

struct LoopbackKit {
  fakes::Server& origin;
  fakes::Proxy& proxy;
};

// Started on first use, which also sets the client tuning: call it before any request.
LoopbackKit& kit();

// "http://NAME:PORT" + target on the origin. NAME must be one of routed_names(); each test takes
// its own, so one test's remembered route never steers another's.
std::string routed_url(const std::string& name, const std::string& target);
const std::vector<std::string>& routed_names();

// Empties the process-wide route memory (its own rule empties it when it grows past its bound).
void forget_remembered_routes();

// Seconds become tenths: every downloader constant is a tenth of its real value; limits unchanged.
SegTiming scaled_timing();

using FreeSpace = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// A store of `count` fragments in a temporary folder removed with the object.
class TestStore {
 public:
  TestStore(std::uint64_t count, const SegTiming& timing, FreeSpace free_space = {});
  ~TestStore();
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  const std::shared_ptr<SegStore>& operator->() const { return store_; }
  const std::shared_ptr<SegStore>& get() const { return store_; }
  void reset() { store_.reset(); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<SegStore> store_;
};

// The process-wide Internet Settings for the lifetime of the object: the proxy off until proxy_on().
using ScopedSettings = net::testing::ScopedSettings;

}  // namespace kq::segfast::testing
