// Folder removal, sweeps, usage and purge; some cases need a second process, which is this test
// program started again with a helper flag (see main).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "rt/runtime.h"
#include "store_util.h"

extern char** environ;

namespace kq::segfast {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr const char* kHoldStore = "--hold-store";
constexpr const char* kRemoveDir = "--remove-store-dir";
constexpr uid_t kNobody = 65534;

// A second process running this program with a helper flag; its standard input and output are pipes.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    auto exe = platform::self_exe_path();
    if (!exe) return;
    args.insert(args.begin(), exe->string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawn(&pid_, exe->c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~Helper() {
    kill();
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }
  // One line of its output (up to 1 KiB), without the line end.
  std::string read_line() {
    std::string line;
    char c;
    while (line.size() < 1024 && ::read(from_child_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Waits for its end (at most 30 s, then kills it); its exit status, or -1.
  int wait() {
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill();
    return -1;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// A folder whose contents this process (or, for root, the unprivileged helper) cannot remove, inside
// a parent in which it may rename: every removal fails, the rename succeeds.
struct UnremovableStore {
  explicit UnremovableStore(const fs::path& parent, const std::string& name) : dir(parent / name) {
    fs::create_directories(dir);
    write_text(dir / "data.bin", "fragment");
    ::chmod(dir.c_str(), 0555);
  }
  ~UnremovableStore() {
    ::chmod(dir.c_str(), 0755);
    auto pending = dir;
    pending += ".pending";
    ::chmod(pending.c_str(), 0755);
  }
  fs::path dir;
};

// Runs remove_store_dir in a helper process (as nobody when this process is root, whom folder
// permissions do not stop) and counts how often it opened the folder: one listing per try. Events are
// read as they come, since the kernel merges equal events that wait unread.
int opens_while_removing(const fs::path& dir, int tries, int pause_ms) {
  const int watcher = ::inotify_init1(IN_CLOEXEC);
  if (watcher < 0 || ::inotify_add_watch(watcher, dir.c_str(), IN_OPEN) < 0) return -1;
  std::atomic<bool> running{true};
  int opens = 0;
  std::thread reader([&] {
    alignas(inotify_event) char buffer[4096];
    while (running) {
      pollfd ready{watcher, POLLIN, 0};
      if (::poll(&ready, 1, 10) != 1) continue;
      const ssize_t n = ::read(watcher, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) && (event->mask & IN_ISDIR)) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  Helper helper({kRemoveDir, dir.string(), std::to_string(tries), std::to_string(pause_ms)});
  const int status = helper.wait();
  std::this_thread::sleep_for(50ms);  // the last events reach the reader
  running = false;
  reader.join();
  ::close(watcher);
  return status == 0 ? opens : -1;
}

TEST(RemoveStoreDir, ThreeFailedTriesApartThenTheFolderBecomesPending) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const auto parent = tmp / "seg";
  fs::create_directories(parent);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(parent.c_str(), kNobody, kNobody), 0);
  }

  // One try alone: how often one removal opens the folder.
  UnremovableStore once(parent, "v2-1-1-1");
  const int per_try = opens_while_removing(once.dir, 1, 0);
  ASSERT_GE(per_try, 1);

  UnremovableStore store(parent, "v2-1-2-3");
  constexpr int kPauseMs = 100;
  const auto started = std::chrono::steady_clock::now();
  const int opens = opens_while_removing(store.dir, 3, kPauseMs);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(opens, 3 * per_try);
  EXPECT_GE(elapsed, 2 * std::chrono::milliseconds(kPauseMs));
  EXPECT_FALSE(is_there(store.dir));
  EXPECT_EQ(read_text(parent / "v2-1-2-3.pending" / "data.bin"), "fragment");
}

TEST(RemoveStoreDir, RemovesEverythingBelowAndIgnoresAMissingFolder) {
  TempDir tmp;
  const auto dir = tmp / "v2-1-2-3";
  fs::create_directories(dir / "deep" / "er");
  write_text(dir / "deep" / "er" / "f", "x");
  fs::create_directory(tmp / "outside");
  write_text(tmp / "outside" / "kept", "y");
  fs::create_directory_symlink(tmp / "outside", dir / "link");
  remove_store_dir(dir);
  EXPECT_FALSE(is_there(dir));
  EXPECT_EQ(read_text(tmp / "outside" / "kept"), "y");
  remove_store_dir(dir);
  EXPECT_FALSE(is_there(tmp / "v2-1-2-3.pending"));
}

// A folder as a stale store leaves it: active.lock unlocked, and data.bin.
void make_stale_store(const fs::path& dir, const std::string& data = "data") {
  fs::create_directories(dir);
  write_text(dir / "active.lock", "");
  write_text(dir / "data.bin", data);
}

TEST(SweepStoreDirs, WhatTheStartUpSweepAndThePurgeRemove) {
  TempDir tmp;
  const auto root = tmp / "seg";
  const auto outside = tmp / "outside";
  make_stale_store(outside);
  write_text(tmp / "free.lock", "");

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool after_start_up;  // still there after the start-up sweep
    bool after_purge;     // still there after the purge that follows
  };
  const Case cases[] = {
      {"old", [](const fs::path& p) { fs::create_directories(p); write_text(p / "data.bin", "d"); }, true, false},
      {"old-without-data", [](const fs::path& p) { fs::create_directories(p); write_text(p / "x.bin", "d"); }, true, true},
      {"v2-1-1-1", [](const fs::path& p) { fs::create_directories(p); write_text(p / "data.bin", "d"); }, true, true},
      {"v2-1-1-2.pending", [](const fs::path& p) { make_stale_store(p); }, false, false},
      {"v2-1-1-3", [](const fs::path& p) { make_stale_store(p); }, false, false},
      {"v2-x", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, true, true},
      {"old-link", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, true, true},
      {"v2-\xff\xfe", [](const fs::path& p) { make_stale_store(p); }, true, true},
      {"v2-file", [](const fs::path& p) { write_text(p, "not a folder"); }, true, true},
      {"v2-1-1-4", [&](const fs::path& p) {
         fs::create_directories(p);
         fs::create_symlink(tmp / "free.lock", p / "active.lock");
       }, true, true},
  };
  fs::create_directories(root);
  for (const auto& c : cases) c.make(root / c.name);

  const StoreEnv env = env_at(root);
  sweep_store_dirs(false, env);
  for (const auto& c : cases) EXPECT_EQ(is_there(root / c.name), c.after_start_up) << "start-up: " << c.name;
  sweep_store_dirs(true, env);
  for (const auto& c : cases) EXPECT_EQ(is_there(root / c.name), c.after_purge) << "purge: " << c.name;

  // Links were never followed: their targets are whole.
  EXPECT_EQ(read_text(outside / "data.bin"), "data");
  EXPECT_TRUE(is_there(outside / "active.lock"));
  EXPECT_TRUE(is_there(tmp / "free.lock"));
}

TEST(SweepStoreDirs, AMissingRootIsNothing) {
  TempDir tmp;
  sweep_store_dirs(true, env_at(tmp / "none"));
  EXPECT_FALSE(is_there(tmp / "none"));
}

TEST(StoreUsage, CountsFilesAndBytesBelowWithoutFollowingLinks) {
  TempDir tmp;
  const auto root = tmp / "seg";
  make_stale_store(root / "v2-1-2-3", "12345");       // 0 + 5 bytes, 2 files
  fs::create_directories(root / "old" / "inner");
  write_text(root / "old" / "inner" / "data.bin", "123");  // 3 bytes, 1 file
  write_text(tmp / "big", std::string(10000, 'b'));
  fs::create_symlink(tmp / "big", root / "old" / "big-link");
  fs::create_directory_symlink(tmp.path(), root / "up");

  const Usage usage = store_usage(root);
  EXPECT_EQ(usage.bytes, 8u);
  EXPECT_EQ(usage.files, 3u);
  const Usage missing = store_usage(tmp / "none");
  EXPECT_EQ(missing.bytes, 0u);
  EXPECT_EQ(missing.files, 0u);
}

TEST(PurgeSegmentCache, KeepsAnOpenStoreWithItsLockAndAnswersWhatWasFreed) {
  TempDir tmp;
  const auto root = tmp / "seg";
  const StoreEnv env = env_at(root);
  auto opened = open_segment_store(2, env);  // open here, registered nowhere
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto& store = *opened->second;
  ASSERT_TRUE(write_segment(store, 1, "kept").ok());
  make_stale_store(root / "v2-9-9-9", "123");   // 3 bytes, 2 files
  fs::create_directories(root / "old");
  write_text(root / "old" / "data.bin", "12345");  // 5 bytes, 1 file

  const Usage freed = purge_segment_cache(env);
  EXPECT_EQ(freed.bytes, 8u);
  EXPECT_EQ(freed.files, 3u);
  EXPECT_TRUE(is_there(store.dir()));
  EXPECT_TRUE(lock_is_held(store.dir() / "active.lock"));
  EXPECT_EQ(read_segment(store, 1), "kept");

  const Usage nothing = purge_segment_cache(env);
  EXPECT_EQ(nothing.bytes, 0u);
  EXPECT_EQ(nothing.files, 0u);
}

TEST(SweepStoreDirs, AStoreOfAnotherLiveProcessStaysUntilThatProcessEnds) {
  TempDir tmp;
  const auto root = tmp / "seg";
  const StoreEnv env = env_at(root);
  Helper holder({kHoldStore, root.string()});
  const std::string id = holder.read_line();
  ASSERT_EQ(id.rfind("v2-", 0), 0u) << id;
  ASSERT_FALSE(is_live_store(id));  // not ours
  const auto dir = root / id;

  sweep_store_dirs(false, env);
  EXPECT_TRUE(is_there(dir));
  const Usage freed = purge_segment_cache(env);
  EXPECT_EQ(freed.files, 0u);
  EXPECT_TRUE(is_there(dir / "active.lock"));

  holder.kill();  // ends abnormally: the folder stays behind, its lock goes
  EXPECT_TRUE(is_there(dir));
  sweep_store_dirs(false, env);
  EXPECT_FALSE(is_there(dir));
}

// Helper: opens a store under the root, prints its identifier and holds it until killed or its input ends.
int hold_store(const char* root) {
  auto opened = open_segment_store(1, env_at(root));
  if (!opened) return 2;
  std::cout << opened->first << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Helper: remove_store_dir with the given tries and pause, unprivileged when started as root.
int remove_as_user(const char* dir, const char* tries, const char* pause_ms) {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    return 3;
  }
  SegTiming timing;
  timing.remove_tries = std::atoi(tries);
  timing.remove_retry_pause = std::chrono::milliseconds(std::atoi(pause_ms));
  remove_store_dir(dir, timing);
  return 0;
}

}  // namespace
}  // namespace kq::segfast

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kq::segfast::kHoldStore) return kq::segfast::hold_store(argv[2]);
  if (argc == 5 && std::string_view(argv[1]) == kq::segfast::kRemoveDir) {
    return kq::segfast::remove_as_user(argv[2], argv[3], argv[4]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  kq::rt::shutdown();
  return status;
}
