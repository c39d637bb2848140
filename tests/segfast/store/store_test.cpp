/*
 * Drives a segment store through its public calls: opening, writing, reading, ranges, signals and
 * the removal of its folder. Most tests open a store with open_store under a TempDir, write
 * through write_segment, then compare the bitmap, the size of data.bin and the bodies read back.
 * Dropping the last pointer to a store queues the folder removal on the shared blocking pool, so
 * tests wait for the identifier to leave the live set before they look for the folder. The last
 * test stops the run-time for the whole process, so tests that need queued removals must run
 * before it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "rt/blocking.h"
#include "rt/runtime.h"
#include "store_util.h"

namespace kq::segfast {
namespace {

using namespace testing;

// A failed open is recorded but does not end the test, because the ASSERT macros cannot be used in
// a function that returns a value. Callers get null and must check it before using the store.
std::shared_ptr<SegStore> open_store(std::uint64_t count, const StoreEnv& env) {
  auto opened = open_segment_store(count, env);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.message());
  if (!opened.ok()) return nullptr;
  EXPECT_EQ(opened->first, opened->second->id());
  return std::move(opened->second);
}

// Asks the file system and not the store, so a test sees what really reached the file.
std::uint64_t data_size(const SegStore& store) { return std::filesystem::file_size(store.dir() / "data.bin"); }

// The names of the descriptors of this process that point into `dir`, with whether each is close-on-exec.
std::vector<std::pair<std::string, bool>> descriptors_into(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The listing itself holds a descriptor on the fd folder, and sockets or pipes have targets
    // that are no paths; the parent check drops them all. The kernel reports resolved paths, so
    // `dir` must not lead through a symbolic link or nothing would match.
    if (ec || target.parent_path() != dir) continue;
    const int fd = std::stoi(entry.path().filename().string());
    out.emplace_back(target.filename().string(), (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  // Folder order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SegStoreOpen, MakesANamedFolderWithTheLockHeldAndRemovesItWhenDropped) {
  TempDir tmp;
  const auto root = tmp / "a" / "seg";  // parents made on open
  auto store = open_store(9, env_at(root));
  ASSERT_TRUE(store);
  const std::string id = store->id();
  // The identifier is v2, this process's id and two more numbers, the last being the counter
  // compared below.
  const std::regex form("v2-" + std::to_string(platform::process_id()) + "-[0-9]+-[0-9]+");
  EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_EQ(store->dir(), root / id);
  EXPECT_EQ(store->count(), 9u);
  EXPECT_TRUE(is_live_store(id));

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store->dir())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"active.lock", "data.bin"}));
  EXPECT_EQ(data_size(*store), 0u);
  EXPECT_TRUE(lock_is_held(store->dir() / "active.lock"));
  const std::vector<std::pair<std::string, bool>> every_fd_cloexec{{"active.lock", true}, {"data.bin", true}};
  // Exact equality also catches a second descriptor left open on either file, not just a missing
  // close-on-exec flag.
  EXPECT_EQ(descriptors_into(store->dir()), every_fd_cloexec);

  // A second store gets an identifier of its own; the counter moves on.
  auto other = open_store(1, env_at(root));
  ASSERT_TRUE(other);
  EXPECT_NE(other->id(), id);
  // Takes the digits after the last dash: v2-41-7-12 gives 12.
  const auto counter = [](const std::string& s) { return std::stoull(s.substr(s.rfind('-') + 1)); };
  EXPECT_EQ(counter(other->id()), counter(id) + 1);

  // Copied first, since the store cannot be asked for its folder after the reset.
  const auto dir = store->dir();
  store.reset();
  ASSERT_TRUE(wait_until_gone(id));
  EXPECT_FALSE(is_there(dir));
  EXPECT_TRUE(is_there(other->dir()));
}

TEST(SegStoreOpen, FailsWhenTheRootCannotBeMadeAndLeavesNothing) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed, so making the root fails even for a
  // user whom permissions do not stop.
  write_text(tmp / "file", "x");
  auto opened = open_segment_store(3, env_at(tmp / "file" / "seg"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(read_text(tmp / "file"), "x");
}

TEST(SegStoreOpen, TheRootIsSegInTheDataFolderAndMadeOnlyWhenAStoreOpens) {
  TempDir tmp;
  platform::testing::ScopedEnv vars;
  vars.set("LOCALAPPDATA", tmp.path().string());
  EXPECT_EQ(seg_base_dir(), tmp / "KorvidQeld" / "seg");
  const StoreEnv env = default_store_env();
  EXPECT_EQ(env.root, tmp / "KorvidQeld" / "seg");
  // Sweeping a root that does not exist must not create it; only the open further down may.
  sweep_store_dirs(true, env);
  EXPECT_FALSE(is_there(env.root));
  // The real free-space query: a few bytes fit on any test machine with a gigabyte free.
  auto store = open_store(1, env);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dir().parent_path(), env.root);
}

TEST(SegStoreWrite, NineFragmentsHaveATwoByteBitmap) {
  TempDir tmp;
  auto store = open_store(9, env_at(tmp.path()));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->bitmap_copy(), (std::vector<std::uint8_t>{0, 0}));
  auto stored = write_segment(*store, 8, "last");
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_TRUE(*stored);
  // Index i is bit i % 8, lowest first, of byte i / 8. Index 8 is bit 0 of byte 1, giving 0x01
  // there, and index 1 is bit 1 of byte 0, giving 0x02.
  EXPECT_EQ(store->bitmap_copy(), (std::vector<std::uint8_t>{0x00, 0x01}));
  ASSERT_TRUE(write_segment(*store, 1, "b").ok());
  EXPECT_EQ(store->bitmap_copy(), (std::vector<std::uint8_t>{0x02, 0x01}));
  EXPECT_TRUE(store->is_stored(8));
  EXPECT_FALSE(store->is_stored(0));
}

TEST(SegStoreWrite, TheFirstBodyOfAnIndexStaysAndTheFileGrowsOnce) {
  TempDir tmp;
  auto store = open_store(4, env_at(tmp.path()));
  ASSERT_TRUE(store);
  auto first = write_segment(*store, 2, "first");
  auto second = write_segment(*store, 2, "second body");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(*first);
  // A repeated index is a success that stores nothing: the result is ok but holds false. The file
  // keeps the 5 bytes of "first" and gains none of the 11 of the second body.
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_segment(*store, 2), "first");
  EXPECT_EQ(data_size(*store), 5u);
}

TEST(SegStoreWrite, AnIndexOutOfRangeIsNotStoredAndTouchesNothing) {
  TempDir tmp;
  // Shared with the lambda, so the counter lives as long as any copy of the environment that holds
  // it.
  auto asked = std::make_shared<std::atomic<int>>(0);
  StoreEnv env = env_at(tmp.path());
  env.free_space = [asked](const std::filesystem::path&) -> Result<std::uint64_t> {
    ++*asked;
    return kPlenty;
  };
  auto store = open_store(3, env);
  ASSERT_TRUE(store);
  // With a count of 3 the valid indices are 0 to 2, so 3 is the first one outside; the marker for
  // no fragment must be refused in the same way.
  for (std::uint64_t index : {std::uint64_t{3}, std::uint64_t{4}, kNoFragment}) {
    auto stored = write_segment(*store, index, "body");
    ASSERT_TRUE(stored.ok()) << index;
    EXPECT_FALSE(*stored) << index;
  }
  // No call at all means that the range check comes before the free-space query, and that opening
  // a store does not ask either.
  EXPECT_EQ(*asked, 0);
  EXPECT_EQ(data_size(*store), 0u);
  EXPECT_EQ(store->bitmap_copy(), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(read_segment(*store, 3), std::nullopt);
}

TEST(SegStoreWrite, NeedsTheBodyPlusOneGibibyteFree) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::string body = "0123456789";
  struct Case {
    const char* what;
    std::optional<std::uint64_t> free;  // nothing: the query fails
    bool stored;
  };
  // The limit is inclusive: for the 10-byte body, 1073741834 free bytes are enough and 1073741833
  // are not.
  const Case cases[] = {
      {"exactly the body and 1 GiB", body.size() + kGiB, true},
      {"one byte less", body.size() + kGiB - 1, false},
      {"no answer from the query", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    StoreEnv env = env_at(tmp.path());
    env.free_space = [free = c.free](const std::filesystem::path&) -> Result<std::uint64_t> {
      if (!free) return make_error("statvfs: no such device", 19);
      return *free;
    };
    auto store = open_store(2, env);
    ASSERT_TRUE(store);
    auto stored = write_segment(*store, 1, body);
    if (c.stored) {
      ASSERT_TRUE(stored.ok()) << c.what << ": " << stored.message();
      EXPECT_TRUE(*stored) << c.what;
      EXPECT_EQ(data_size(*store), body.size()) << c.what;
      continue;
    }
    ASSERT_FALSE(stored.ok()) << c.what;
    // A failed query counts as too little space and gives the same message; the query's own text
    // does not come through.
    EXPECT_EQ(stored.message(), "剩余空间不足") << c.what;
    EXPECT_EQ(data_size(*store), 0u) << c.what;
    EXPECT_FALSE(store->is_stored(1)) << c.what;
    EXPECT_EQ(store->bitmap_copy(), (std::vector<std::uint8_t>{0})) << c.what;
  }
}

TEST(SegStoreWrite, ABodyLongerThanASpanCanRecordIsRefused) {
  TempDir tmp;
  auto store = open_store(1, env_at(tmp.path()));
  ASSERT_TRUE(store);
  // Reserved address space only: the body is never read.
  const std::size_t size = (1ull << 32) + 1;
  // The low 32 bits of this size are 1, so a length cut to 32 bits would pass for a one-byte body.
  // The environment reports 2^50 free bytes, so the refusal cannot come from the space check.
  void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  auto stored = write_segment(*store, 0, std::string_view(static_cast<const char*>(area), size));
  ::munmap(area, size);
  EXPECT_FALSE(stored.ok());
  EXPECT_FALSE(store->is_stored(0));
  EXPECT_EQ(data_size(*store), 0u);
}

TEST(SegStoreRanges, MaximalRunsOfStoredIndices) {
  struct Case {
    std::uint64_t count;
    std::vector<std::uint64_t> stored;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  // Ranges are half-open: 0, 1, 2 and 5 give {0, 3} and {5, 6}. The last two cases cover a run
  // that ends inside a bitmap byte, a run across a byte border (7 and 8) and a lone bit in the
  // third byte.
  const Case cases[] = {
      {7, {0, 1, 2, 5}, {{0, 3}, {5, 6}}},
      {7, {}, {}},
      {9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {{0, 9}}},
      {17, {7, 8, 16}, {{7, 9}, {16, 17}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto store = open_store(c.count, env_at(tmp.path()));
    ASSERT_TRUE(store);
    for (auto index : c.stored) ASSERT_TRUE(write_segment(*store, index, "x").ok());
    EXPECT_EQ(store->stored_ranges(), c.ranges) << "count " << c.count;
  }
}

// Length and bytes follow from index and writer alone, so a reader can rebuild each candidate. For
// index 1, writer 0 gives 1920 bytes starting with 31 and writer 1 gives 4649 starting with 38, so
// a mixed or cut body matches neither.
std::string body_of(std::uint64_t index, std::uint64_t writer) {
  std::string body(1 + (index * 7919 + writer * 104729) % 6000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((index * 31 + writer * 7 + i) & 0xff);
  return body;
}

TEST(SegStoreReadWrite, ManyWritersAndReadersAtOnceReadBackExactBodies) {
  constexpr std::uint64_t kCount = 64;
  constexpr std::uint64_t kWriters = 4;
  constexpr int kReaders = 4;
  TempDir tmp;
  auto store = open_store(kCount, env_at(tmp.path()));
  ASSERT_TRUE(store);

  // Every writer writes every index, each in its own order; exactly one write of an index must win.
  std::vector<std::vector<int>> wins(kWriters, std::vector<int>(kCount, 0));
  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (std::uint64_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::uint64_t> order(kCount);
      for (std::uint64_t i = 0; i < kCount; ++i) order[i] = i;
      // Fixed seeds give each writer its own order, the same again on the next run.
      std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(w)));
      for (auto index : order) {
        auto stored = write_segment(*store, index, body_of(index, w));
        // Each writer sets only its own row, and the main thread reads the rows after the joins,
        // so they need no lock.
        if (stored.ok() && *stored) wins[w][index] = 1;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 pick(100 + r);
      while (writing) {
        const std::uint64_t index = pick() % kCount;
        auto bytes = read_segment(*store, index);
        // An index that is not stored yet is expected here and is no bad read.
        if (!bytes) continue;
        bool known = false;
        // The winner is not known while writers run, so the body of any writer is accepted, but
        // only whole.
        for (std::uint64_t w = 0; w < kWriters; ++w) known = known || *bytes == body_of(index, w);
        if (!known) ++bad_reads;
      }
    });
  }
  // Writers fill the first slots of `threads`. They are joined before the flag is cleared, because
  // readers loop until then: joining readers first would never return.
  for (std::uint64_t w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(bad_reads, 0);
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < kCount; ++index) {
    int winners = 0;
    std::uint64_t winner = 0;
    for (std::uint64_t w = 0; w < kWriters; ++w) {
      if (wins[w][index]) ++winners, winner = w;
    }
    ASSERT_EQ(winners, 1) << index;
    EXPECT_EQ(read_segment(*store, index), body_of(index, winner)) << index;
    total += body_of(index, winner).size();
  }
  // The size equals the sum of the winning bodies, so losing writes left no bytes behind.
  EXPECT_EQ(data_size(*store), total);
  EXPECT_EQ(store->stored_ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, kCount}}));
}

TEST(SegStoreSignals, SendsWakeReceiversAndTheDropClosesThem) {
  TempDir tmp;
  auto store = open_store(5, env_at(tmp.path()));
  ASSERT_TRUE(store);
  auto changed = store->subscribe_changed();
  auto waiting = store->subscribe_waiting_for();
  EXPECT_EQ(waiting.borrow(), kNoFragment);
  store->notify_changed();
  store->notify_changed();
  // The receiver subscribed before the two notifications, so it must see a change.
  EXPECT_TRUE(changed.has_changed());
  store->send_waiting_for(3);
  EXPECT_EQ(waiting.borrow_and_mark(), 3u);
  EXPECT_TRUE(store->hedge().try_acquire().has_value());
  store->with_stats([](SegStats& s) { s.progress[2] = rt::Clock::now(); });
  EXPECT_TRUE(store->last_progress(2).has_value());
  EXPECT_FALSE(store->last_progress(1).has_value());

  // Both receivers are still held here and must learn of the store's end as closed channels.
  store.reset();
  EXPECT_TRUE(changed.closed());
  EXPECT_TRUE(waiting.closed());
}

// Keeps every thread of the shared blocking pool busy until released.
class BusyPool {
 public:
  // One job per pool thread, and no job ends before the release, so no thread can take two. When
  // the latch opens, every thread is blocked and later work can only queue.
  BusyPool() : started_(static_cast<std::ptrdiff_t>(rt::blocking_pool().size())) {
    for (std::size_t i = 0; i < rt::blocking_pool().size(); ++i) {
      rt::blocking_pool().submit([this] {
        started_.count_down();
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return released_; });
      });
    }
    started_.wait();
  }
  // Frees the pool threads even when a failed assertion leaves the test early.
  ~BusyPool() { release(); }
  void release() {
    {
      // Set under the mutex, so a job between testing the flag and going to sleep cannot miss the
      // wake-up.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::latch started_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(SegStoreDrop, TheFolderIsRemovedOnTheBlockingPoolAndStaysLiveUntilThen) {
  TempDir tmp;
  const StoreEnv env = env_at(tmp.path());
  auto store = open_store(2, env);
  ASSERT_TRUE(store);
  ASSERT_TRUE(write_segment(*store, 0, "abc").ok());
  const auto id = store->id();
  const auto dir = store->dir();

  // The pool must be blocked before the drop, or the removal could finish before the checks below.
  BusyPool busy;
  store.reset();  // on this thread: the removal must only be queued
  EXPECT_TRUE(is_there(dir / "data.bin"));
  EXPECT_TRUE(is_live_store(id));
  EXPECT_FALSE(lock_is_held(dir / "active.lock"));  // the lock went with the files
  // The lock is free, yet no sweep of this process takes the folder while its removal is pending.
  sweep_store_dirs(true, env);
  EXPECT_TRUE(is_there(dir));

  busy.release();
  ASSERT_TRUE(wait_until_gone(id));
  EXPECT_FALSE(is_there(dir));
}

TEST(SegStoreDrop, AfterTheRunTimeStoppedTheRemovalRunsInline) {
  TempDir tmp;
  auto store = open_store(2, env_at(tmp.path()));
  ASSERT_TRUE(store);
  const auto id = store->id();
  const auto dir = store->dir();
  rt::shutdown();
  store.reset();
  // There is no wait here: with the run-time stopped, the removal must be complete when the reset
  // returns.
  EXPECT_FALSE(is_live_store(id));
  EXPECT_FALSE(is_there(dir));
}

}  // namespace
}  // namespace kq::segfast

namespace {
// Queued folder removals run before the program ends.
class ShutdownAtExit : public ::testing::Environment {
 public:
  // The last drop test may already have stopped the run-time, so shutdown can be called twice in
  // one process.
  void TearDown() override { kq::rt::shutdown(); }
};
::testing::Environment* const kShutdownEnv = ::testing::AddGlobalTestEnvironment(new ShutdownAtExit);
}  // namespace
