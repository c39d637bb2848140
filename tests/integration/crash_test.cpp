// Crash safety: the driver is killed with SIGKILL at random moments while it works through a stream of
// changes. Every following start must load the state without the guard and hold every change whose
// answer had been written before the kill.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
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

// Favourite keys carry a running number; add_favorite puts the newest first.
std::string key_of(long long n) { return "f" + std::to_string(n); }

std::string add_favorite_args(long long n) {
  return R"({"r":{"key":)" + json_string(key_of(n)) + R"(,"source":"源","id":)" + json_string(std::to_string(n)) +
         R"(,"name":"第)" + std::to_string(n) + R"(集","pic":"http://127.0.0.1/p.jpg","remarks":"","progress":0.5,"ts":)" +
         std::to_string(1'700'000'000'000 + n) + "}}";
}

// The running numbers of the stored favourites, in list order; -1 for a key of another form.
std::vector<long long> favourite_numbers(const json::Value& state) {
  std::vector<long long> numbers;
  const json::Value& favourites = member(state, "favorites");
  if (!favourites.is_array()) return numbers;
  for (const json::Value& f : favourites.as_array()) {
    const std::string key = text_of(member(f, "key"));
    numbers.push_back(key.size() > 1 && key[0] == 'f' ? std::stoll(key.substr(1)) : -1);
  }
  return numbers;
}

// A fresh driver on the folder loads cleanly and holds every answered change, each once, newest first,
// and nothing that was never sent.
void expect_loads_with(DriverSession& driver, const std::set<long long>& answered, long long sent, int round) {
  SCOPED_TRACE("load after round " + std::to_string(round));
  const std::optional<Answer> guard = driver.call("storage_error");
  ASSERT_TRUE(answered_value(guard));
  ASSERT_TRUE(guard->ok.is_null()) << "the state did not load: " << describe(guard);
  const std::optional<Answer> state = driver.call("get_state");
  ASSERT_TRUE(answered_value(state));
  const std::vector<long long> numbers = favourite_numbers(state->ok);
  EXPECT_TRUE(std::is_sorted(numbers.rbegin(), numbers.rend()) &&
              std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
      << "favourites not strictly newest first";
  const std::set<long long> stored(numbers.begin(), numbers.end());
  for (long long n : answered) ASSERT_TRUE(stored.contains(n)) << "answered change " << n << " was lost";
  if (!numbers.empty()) {
    EXPECT_LT(numbers.front(), sent);
    EXPECT_GE(numbers.back(), 0);
  }
}

TEST(CrashSafety, KilledAtRandomMomentsTheStateAlwaysLoadsWithEveryAnsweredChange) {
  const unsigned seed = std::random_device{}();
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> answers_before_kill(0, kChangesPerRound);
  std::uniform_int_distribution<int> pause_us(0, 1500);

  DataFolder folder;
  std::set<long long> answered;
  long long sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    DriverSession driver;
    ASSERT_TRUE(driver.start(folder.env()));
    if (round > 0) {
      expect_loads_with(driver, answered, sent, round);
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::vector<long long> ids;
    std::vector<long long> numbers;
    for (int i = 0; i < kChangesPerRound; ++i) {
      numbers.push_back(sent);
      ids.push_back(driver.send("add_favorite", add_favorite_args(sent++)));
    }
    const int wait_for = answers_before_kill(random);
    for (int i = 0; i < wait_for; ++i) {
      ASSERT_TRUE(answered_null(driver.take_answer(ids[i])));
      answered.insert(numbers[i]);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    driver.kill_now();
    // Answers already written before the kill count as answered too.
    for (int i = wait_for; i < kChangesPerRound; ++i) {
      const std::optional<Answer> late = driver.take_answer(ids[i]);
      if (!late) break;
      ASSERT_TRUE(answered_null(late));
      answered.insert(numbers[i]);
    }
  }
  DriverSession last;
  ASSERT_TRUE(last.start(folder.env()));
  expect_loads_with(last, answered, sent, kRounds);
  EXPECT_EQ(last.finish(), 0);
  // Kills must have landed both before and after answers, or the test measured nothing.
  EXPECT_GT(answered.size(), 0u);
  EXPECT_LT(answered.size(), static_cast<std::size_t>(sent));
}

}  // namespace
}  // namespace kq::integration
