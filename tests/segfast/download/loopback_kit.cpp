/*
 * Builds the servers, client settings, timing and temporary stores that the download tests share.
 * The first call of kit() starts origin and proxy and points the test host names at the origin's
 * port for both routes, which has to happen before the direct client exists. At the end of the
 * program a global test environment shuts the runtime down.
 */
#include "loopback_kit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "net/clients.h"
#include "net/route_memory.h"
#include "net/routes.h"
#include "rt/runtime.h"

namespace kq::segfast::testing {
namespace {

// The order of the members matters: kit refers to the two servers, so they are built before it.
struct Holder {
  fakes::Server origin;
  fakes::Proxy proxy;
  LoopbackKit kit{origin, proxy};

  Holder() {
    net::ClientTuning tuning;
    for (const auto& name : routed_names()) {
      tuning.resolve.push_back(name + ":" + std::to_string(origin.port()) + ":127.0.0.1");
      proxy.pin(name, origin.port());
    }
    if (!net::set_client_tuning(std::move(tuning))) ADD_FAILURE() << "the direct client was built before the tuning";
  }
};

}  // namespace

LoopbackKit& kit() {
  // Built once, at the first call; all tests of the process then share it.
  static Holder holder;
  return holder.kit;
}

const std::vector<std::string>& routed_names() {
  static const std::vector<std::string> names = {"seg-throttle.test", "seg-first.test", "seg-timeout.test"};
  return names;
}

std::string routed_url(const std::string& name, const std::string& target) {
  return "http://" + name + ":" + std::to_string(kit().origin.port()) + target;
}

void forget_remembered_routes() {
  // The <= writes one host more than the bound, and that last one triggers the emptying.
  for (std::size_t i = 0; i <= net::RouteMemory::kMaxHosts; ++i)
    net::remember_route("http://filler-" + std::to_string(i) + ".invalid/", false);
}

SegTiming scaled_timing() {
  SegTiming t;
  t.remove_retry_pause = std::chrono::milliseconds(5);
  t.request_time_limit = std::chrono::seconds(1);
  t.tick_period = std::chrono::milliseconds(200);
  t.stall_after = std::chrono::milliseconds(140);
  t.retry_delay = std::chrono::milliseconds(25);
  t.throttle_pause = std::chrono::milliseconds(300);
  t.min_rate_divisor = std::chrono::milliseconds(1);
  return t;
}

TestStore::TestStore(std::uint64_t count, const SegTiming& timing, FreeSpace free_space) {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kq-segdl-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  root_ = pattern;
  StoreEnv env;
  env.root = root_;
  env.timing = timing;
  // Without a function of the test's own, 2^50 bytes are reported free, so space does not run out.
  env.free_space = free_space ? std::move(free_space)
                              : [](const std::filesystem::path&) -> Result<std::uint64_t> { return 1ull << 50; };
  auto opened = open_segment_store(count, env);
  if (!opened) {
    ADD_FAILURE() << "store: " << opened.message();
    return;
  }
  store_ = std::move(opened).value().second;
}

TestStore::~TestStore() {
  // The store is let go before its folder is removed; an error in the removal is ignored.
  store_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace kq::segfast::testing

namespace {
class RtEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { kq::rt::shutdown(); }
};
// Googletest takes ownership of the object. The variable is there so that the registration runs
// before main.
const auto* const kRtEnv = ::testing::AddGlobalTestEnvironment(new RtEnvironment);
}  // namespace
