/*
 * Pins down when a cache entry dies and which one gives way when the cache is full, on a
 * hand-moved clock that makes the boundaries exact to the millisecond. The fixture cache holds 64
 * entries for 300 s each. Later tests cover the process-wide list and detail caches, which read
 * the clock set through set_memory_clock, and parallel use of one small cache.
 */
#include "cache/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cache/catalogue_caches.h"
#include "cache/memory_clock.h"

namespace kq::cache {
namespace {

constexpr std::uint64_t kLife = 300'000;

class ExpiringCacheTest : public ::testing::Test {
 protected:
  // Declared before cache_, whose constructor receives it: members are built in declaration order.
  platform::TestClock clock_{1'000'000};
  ExpiringCache<int> cache_{64, kLife, clock_};

  void fill(int from, int to) {
    for (int i = from; i < to; ++i) cache_.put("k" + std::to_string(i), i);
  }
};

TEST_F(ExpiringCacheTest, EntryLivesUntilJustBeforeItsExpiry) {
  cache_.put("a", 1);
  clock_.advance_ms(kLife - 1);
  EXPECT_EQ(cache_.get("a"), 1);
  clock_.advance_ms(1);
  EXPECT_EQ(cache_.get("a"), std::nullopt);
  EXPECT_EQ(cache_.size(), 0u) << "an expired entry found by a lookup is removed";
  EXPECT_EQ(cache_.get("missing"), std::nullopt);
}

TEST_F(ExpiringCacheTest, ReinsertRenewsExpiryAndReplacesValue) {
  cache_.put("a", 1);
  clock_.advance_ms(200'000);
  cache_.put("a", 2);
  clock_.advance_ms(200'000);  // 400 s after the first insert, 200 s after the second
  EXPECT_EQ(cache_.get("a"), 2);
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(ExpiringCacheTest, FullCacheDropsExpiredEntriesBeforeInserting) {
  fill(0, 3);
  clock_.advance_ms(100'000);
  fill(3, 64);
  clock_.advance_ms(200'000);  // the first three reach their expiry exactly now
  cache_.put("new", 99);
  // 64 entries less the three expired plus the new one make 62; evicting a single entry would have
  // left 64.
  EXPECT_EQ(cache_.size(), 62u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache_.get("k" + std::to_string(i)), std::nullopt) << i;
  for (int i = 3; i < 64; ++i) EXPECT_EQ(cache_.get("k" + std::to_string(i)), i) << i;
  EXPECT_EQ(cache_.get("new"), 99);
}

TEST_F(ExpiringCacheTest, FullCacheWithoutExpiredEntriesDropsTheEarliestExpiry) {
  for (int i = 0; i < 64; ++i) {
    cache_.put("k" + std::to_string(i), i);
    // Gives each entry its own expiry, 10 ms apart, so that the earliest one is unambiguous.
    clock_.advance_ms(10);
  }
  cache_.put("k5", 100);  // a present key: the eviction still runs first and takes k0
  EXPECT_EQ(cache_.size(), 63u);
  EXPECT_EQ(cache_.get("k0"), std::nullopt);
  EXPECT_EQ(cache_.get("k5"), 100);
  cache_.put("new", 1);  // room again: nothing is evicted
  EXPECT_EQ(cache_.size(), 64u);
  EXPECT_EQ(cache_.get("k1"), 1);
  EXPECT_EQ(cache_.get("new"), 1);
  cache_.put("newer", 2);  // full: the earliest expiry is now k1
  EXPECT_EQ(cache_.size(), 64u);
  EXPECT_EQ(cache_.get("k1"), std::nullopt);
  EXPECT_EQ(cache_.get("k2"), 2);
}

TEST(ProcessCaches, ListAndDetailLifetimesRunOnTheInstalledClock) {
  platform::TestClock clock(5'000);
  set_memory_clock(&clock);
  vod::VodView card;
  card.id = "1";
  card.name = "片名";
  vod::Vod detail;
  detail.vod_name = "片名";
  list_cache_put("L", {card});
  detail_cache_put("D", detail);
  clock.advance_ms(kListCacheLifetimeMs - 1);
  ASSERT_TRUE(list_cache_get("L").has_value());
  EXPECT_EQ(list_cache_get("L")->at(0), card);
  clock.advance_ms(1);
  EXPECT_FALSE(list_cache_get("L").has_value());
  // The detail entry was stored at the same moment as the list entry and outlives it.
  EXPECT_EQ(detail_cache_get("D"), detail);
  clock.set_ms(5'000 + kDetailCacheLifetimeMs);
  EXPECT_FALSE(detail_cache_get("D").has_value());
  EXPECT_EQ(LIST_CACHE().capacity(), 64u);
  EXPECT_EQ(DETAIL_CACHE().capacity(), 128u);
  // The clock is a local object, so it is uninstalled before it goes out of scope.
  set_memory_clock(nullptr);
}

}  // namespace
}  // namespace kq::cache

namespace kq::cache {
namespace {

TEST(ExpiringCacheConcurrency, ParallelPutsAndGetsKeepTheCapacity) {
  platform::TestClock clock(0);
  ExpiringCache<std::string> cache(16, 1'000, clock);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3'000; ++i) {
        // 7 and 40 share no factor, so each thread walks through all 40 keys, more than the
        // capacity of 16, and puts keep meeting a full cache. For t = 1 and i = 2 the key is "15".
        const std::string key = std::to_string((i * 7 + t) % 40);
        if (i % 3 == 0) {
          (void)cache.get(key);
        } else {
          cache.put(key, key);
        }
        // Checked after every operation, so an overshoot left by another thread's put can be seen
        // too; the flag is judged after the joins.
        if (cache.size() > cache.capacity()) over = true;
        // Thread 0 moves the clock six times, 2,400 ms in all, so entries with a life of 1,000 ms
        // also expire during the run.
        if (t == 0 && i % 500 == 0) clock.advance_ms(400);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  EXPECT_LE(cache.size(), 16u);
}

}  // namespace
}  // namespace kq::cache
