#include "fakes/hanging_listener.h"

#include <gtest/gtest.h>

#include "fakes/server.h"
#include "fakes/test_tools.h"

namespace kq::fakes {
namespace {

using testing::curl;

TEST(HangingListener, ConnectsTimeOutWhileANormalServerConnectsAtOnce) {
  auto hang = HangingListener::create();
  ASSERT_TRUE(hang.ok()) << hang.message();
  Server control;
  control.on("/", Answer::ok("up"));
  struct Case {
    std::string url;
    int exit_code;
    std::string connect_time_zero;  // curl's time_connect: 0 when no connection was made
  } cases[] = {
      {hang->url("/"), 28, "0.000000"},
      {control.url("/"), 0, ""},
  };
  for (const auto& c : cases) {
    // --max-time keeps a broken listener (handshake done, never answered) from hanging the test.
    auto run = curl({"--connect-timeout", "1", "--max-time", "3", "-o", "/dev/null", "-w", "%{time_connect}", c.url});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.url;
    if (!c.connect_time_zero.empty()) {
      EXPECT_EQ(run.out, c.connect_time_zero) << c.url;
    } else {
      EXPECT_NE(run.out, "0.000000") << c.url;
    }
  }
  // It keeps hanging for later connects too.
  EXPECT_EQ(curl({"--connect-timeout", "1", "--max-time", "3", hang->url("/again")}).exit_code, 28);
}

TEST(HangingListener, MovedListenerKeepsThePortBlocked) {
  auto hang = HangingListener::create();
  ASSERT_TRUE(hang.ok());
  HangingListener moved(std::move(hang.value()));
  EXPECT_EQ(curl({"--connect-timeout", "1", "--max-time", "3", moved.url()}).exit_code, 28);
}

}  // namespace
}  // namespace kq::fakes
