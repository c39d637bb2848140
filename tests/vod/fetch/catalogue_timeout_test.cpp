// Time-outs get their own program: it tunes the direct client to short limits before building it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/hanging_listener.h"
#include "fakes/server.h"
#include "net/clients.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "vod/fetch/catalogue_fetch.h"

namespace kq::vod {
namespace {

using namespace std::chrono_literals;

// Set up before the first test and so before any client exists. A refused tuning is a failure,
// since the limits of 300 and 600 ms would then not apply.
class ShortLimits : public ::testing::Environment {
 public:
  void SetUp() override {
    net::ClientTuning tuning;
    tuning.direct_connect_timeout = http::Millis(300);
    tuning.direct_request_timeout = http::Millis(600);
    ASSERT_TRUE(net::set_client_tuning(tuning));
  }
  void TearDown() override { rt::shutdown(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ShortLimits);

// Three layers can fail: the task, the test's own 30 s deadline and the fetch. The first two get a
// prefix, so neither can pass for one of the client's own time-outs.
std::string fetch_text(const std::string& api) {
  store::Source s;
  s.name = "slow";
  s.api = api;
  auto done = rt::block_on(rt::with_deadline(30s, fetch_catalogue(s, {{"ac", "list"}})));
  if (!done) return "task: " + done.message();
  if (!done.value()) return "deadline of the test: " + done.value().message();
  const Result<CatalogueReply>& reply = done.value().value();
  return reply ? "a reply" : reply.message();
}

// The late head is held back for 5 s, far beyond the 600 ms limit. The stalled body sends its head
// and 3 of 11 bytes, so the same kind of limit strikes after the status has arrived and is
// reported as a failed read.
TEST(FetchCatalogueTimeouts, ConnectAndRequestLimitsAreTimeOutsAndALateBodyIsAReadFailure) {
  auto hanging = fakes::HangingListener::create();
  ASSERT_TRUE(hanging.ok()) << hanging.message();
  fakes::Server origin;
  origin.on("/late-head", fakes::Answer::json("{}").delay(5s));
  origin.on("/stalled-body", fakes::Answer::json(R"({"list":[]})").stall(3));

  struct Case {
    const char* name;
    std::string api;
    std::string want;
  };
  const Case cases[] = {
      {"connect never completes", hanging->url("/api.php"), std::string(kTimedOut)},
      {"head never arrives", origin.url("/late-head"), std::string(kTimedOut)},
      {"body stops after the head", origin.url("/stalled-body"), std::string(kReadFailed)},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_text(c.api), c.want) << c.name;
}

}  // namespace
}  // namespace kq::vod
