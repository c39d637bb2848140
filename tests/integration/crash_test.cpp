// Crash safety: the driver is killed with SIGKILL at random moments while it works through a stream of
// changes. Every following start must load the state without the guard and hold every change whose
// answer had been written before the kill.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_folder.h"
#include "driver_session.h"

namespace kq::integration {
namespace {

constexpr int kRounds = 200;
constexpr int kChangesPerRound = 4;

// Each change sets the volume to its running number n as n / 2^20: exact in binary, so the stored value
// tells which change was saved last. The state keeps its size, which keeps the 200 rounds short.
constexpr double kSteps = 1048576.0;

std::string set_volume_args(long long n) {
  return R"({"volume":)" + json::format_float(static_cast<double>(n) / kSteps) + "}";
}

// What a load must show: the sources and parse APIs of a real configuration, whole, and the volume of
// the last answered change or of a later one that was sent (the default 1.0 before any answered).
struct Expected {
  std::string sources;  // compact JSON
  std::string parses;
  long long last_answered = -1;
  long long sent = 0;
};

// A fresh driver on the folder loads cleanly and shows what `want` says.
void expect_loads_with(DriverSession& driver, const Expected& want, int round) {
  SCOPED_TRACE("load after round " + std::to_string(round));
  const std::optional<Answer> guard = driver.call("storage_error");
  ASSERT_TRUE(answered_value(guard));
  ASSERT_TRUE(guard->ok.is_null()) << "the state did not load: " << describe(guard);
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  EXPECT_EQ(compact(member(state->ok, "sources")), want.sources);
  EXPECT_EQ(compact(member(state->ok, "parses")), want.parses);
  const json::Value& volume = member(member(state->ok, "settings"), "volume");
  ASSERT_TRUE(volume.is_number()) << state->ok_text;
  const double stored = volume.as_number().d * kSteps;
  if (want.last_answered < 0 && stored == kSteps) return;
  EXPECT_GE(stored, static_cast<double>(want.last_answered)) << "an answered change was lost";
  EXPECT_LT(stored, static_cast<double>(want.sent)) << "a change that was never sent";
}

TEST(CrashSafety, KilledAtRandomMomentsTheStateAlwaysLoadsWithEveryAnsweredChange) {
  const unsigned seed = std::random_device{}();
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> answers_before_kill(0, kChangesPerRound);
  std::uniform_int_distribution<int> pause_us(0, 400);

  // A kill cannot undo what reached the page cache, so flushing to the disk adds nothing to what this
  // test can see; a memory file system keeps the 200 rounds short.
  DataFolder folder("/dev/shm");
  Expected want;
  {
    DriverSession setup;
    ASSERT_TRUE(setup.start(folder.env()));
    const std::string config = read_fixture("tvbox/gao_0821.json");
    ASSERT_TRUE(answered_value(setup.call("import_tvbox", R"({"text":)" + json_string(config) + "}")));
    const std::optional<Answer> state = setup.call("get_state");
    ASSERT_TRUE(answered_value(state));
    want.sources = compact(member(state->ok, "sources"));
    want.parses = compact(member(state->ok, "parses"));
    ASSERT_NE(want.sources, "[]");
    ASSERT_EQ(setup.finish(), 0);
  }
  long long& last_answered = want.last_answered;
  long long& sent = want.sent;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    DriverSession driver;
    ASSERT_TRUE(driver.start(folder.env()));
    if (round > 0) {
      expect_loads_with(driver, want, round);
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::vector<long long> ids;
    std::vector<long long> numbers;
    for (int i = 0; i < kChangesPerRound; ++i) {
      numbers.push_back(sent);
      ids.push_back(driver.send("set_volume", set_volume_args(sent++)));
    }
    const int wait_for = answers_before_kill(random);
    for (int i = 0; i < wait_for; ++i) {
      ASSERT_TRUE(answered_null(driver.take_answer(ids[i])));
      last_answered = numbers[i];
      ++answered;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    driver.kill_now();
    // Answers already written before the kill count as answered too.
    for (int i = wait_for; i < kChangesPerRound; ++i) {
      const std::optional<Answer> late = driver.take_answer(ids[i]);
      if (!late) break;
      ASSERT_TRUE(answered_null(late));
      last_answered = numbers[i];
      ++answered;
    }
  }
  DriverSession last;
  ASSERT_TRUE(last.start(folder.env()));
  expect_loads_with(last, want, kRounds);
  EXPECT_EQ(last.finish(), 0);
  // Kills must have landed both before and after answers, or the test measured nothing.
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, sent);
}

}  // namespace
}  // namespace kq::integration
