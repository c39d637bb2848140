#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/atomic_write.h"
#include "platform/errors.h"
#include "platform/file_read.h"

namespace kq::platform {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A SIGALRM (default action: end the process) turns a hang into a failure instead of a stuck run.
struct HangGuard {
  explicit HangGuard(unsigned seconds) { ::alarm(seconds); }
  ~HangGuard() { ::alarm(0); }
};

TEST(ReadWholeFile, ReadsRegularFilesWithinTheLimit) {
  TempDir dir;
  struct Case {
    std::string bytes;
    std::uint64_t limit;
    bool ok;
  };
  const std::string big(200'000, 'x');  // more than one read buffer
  const Case cases[] = {
      {"", 0, true},           {"abc", 3, true},    {"abc", 2, false},
      {big, big.size(), true}, {big, 70'000, false}, {std::string("a\0b", 3), 10, true},
  };
  for (const auto& c : cases) {
    write_text(dir / "f", c.bytes);
    auto got = read_whole_file(dir / "f", c.limit);
    ASSERT_EQ(got.ok(), c.ok) << c.bytes.size() << " bytes, limit " << c.limit;
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

TEST(ReadWholeFile, MissingFileIsToldApartFromOtherFailures) {
  TempDir dir;
  auto missing = read_whole_file(dir / "none", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));

  auto folder = read_whole_file(dir.path(), 100);
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(is_not_found(folder.error()));
}

TEST(ReadWholeFile, RefusesFifoAndDeviceWithoutHanging) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  HangGuard guard(20);
  for (const std::filesystem::path& path : {dir / "fifo", std::filesystem::path("/dev/zero")}) {
    auto got = read_whole_file(path, 1 << 20);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_FALSE(is_not_found(got.error())) << path;
  }
}

TEST(ReplaceFileAtomically, WritesNewOrExistingTargetAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "state.json";
  for (const std::string content : {"first", "", "third, longer than the others"}) {
    ASSERT_TRUE(replace_file_atomically(target, "state.1.tmp", content).ok());
    EXPECT_EQ(read_text(target), content);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.1.tmp"));
  }
}

TEST(ReplaceFileAtomically, FailureKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // The rename fails: the target is a folder that is not empty.
  std::filesystem::create_directories(dir / "busy" / "inside");
  auto over_folder = replace_file_atomically(dir / "busy", "busy.tmp", "new");
  EXPECT_FALSE(over_folder.ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));

  // The target's folder is gone.
  auto no_folder = replace_file_atomically(dir / "gone" / "state.json", "state.tmp", "new");
  EXPECT_FALSE(no_folder.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));

  // The temporary cannot be created: a folder holds its name. The target stays as it was.
  write_text(dir / "t", "old");
  std::filesystem::create_directory(dir / "t.tmp");
  EXPECT_FALSE(replace_file_atomically(dir / "t", "t.tmp", "new").ok());
  EXPECT_EQ(read_text(dir / "t"), "old");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The files hold private data: readable by their owner only, whatever mode the old file had.
TEST(ReplaceFileAtomically, WritesFilesForTheOwnerOnly) {
  TempDir dir;
  const auto target = dir / "state.json";
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(replace_file_atomically(target, "state.1.tmp", "first").ok());
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(replace_file_atomically(target, "state.1.tmp", "second").ok());
  EXPECT_EQ(mode_of(target), 0600u);
  ::umask(old_mask);
}

// Whatever sits at the temporary name (left by a killed run, or put there by someone else) is
// replaced, never written through: a hard link's other name and a symbolic link's target keep
// their contents.
TEST(ReplaceFileAtomically, NeverWritesThroughWhatIsAtTheTemporaryName) {
  const struct {
    const char* what;
    std::function<int(const char* other, const char* temp)> place;
  } cases[] = {
      {"hard link", [](const char* other, const char* temp) { return ::link(other, temp); }},
      {"symbolic link", [](const char* other, const char* temp) { return ::symlink(other, temp); }},
      {"stale file", [](const char*, const char* temp) { return ::close(::creat(temp, 0666)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto other = dir / "other";
    const auto temp = dir / "t.tmp";
    write_text(other, "precious");
    ASSERT_EQ(c.place(other.c_str(), temp.c_str()), 0);
    ASSERT_TRUE(replace_file_atomically(dir / "t", "t.tmp", "new").ok());
    EXPECT_EQ(read_text(dir / "t"), "new");
    EXPECT_EQ(read_text(other), "precious");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  }
}

// Names outside the folder, and the target's own name (writing it in place is not atomic, and a failed
// write would then remove the target).
TEST(ReplaceFileAtomically, RefusesTemporaryNamesOutsideTheFolderOrOfTheTarget) {
  TempDir dir;
  write_text(dir / "t", "old");
  for (const char* name : {"", "sub/x.tmp", ".", "..", "../x.tmp", "t"}) {
    EXPECT_FALSE(replace_file_atomically(dir / "t", name, "new").ok()) << name;
    EXPECT_EQ(read_text(dir / "t"), "old") << name;
  }
}

// A child replaces one target over and over, alternating two contents; it is killed at random moments.
// Whatever the moment, the target must hold one of the two contents, whole.
TEST(ReplaceFileAtomically, TargetIsOldOrNewAfterKillAtAnyPoint) {
  TempDir dir;
  const auto target = dir / "state.json";
  const std::string a(1 << 20, 'a');
  std::string b(1 << 20, 'b');
  b.front() = 'B';  // so a prefix of one never equals the other
  ASSERT_TRUE(replace_file_atomically(target, "seed.tmp", a).ok());

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 30'000);
  for (int round = 0; round < 100; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      const std::string temp = "state." + std::to_string(::getpid()) + ".tmp";
      for (unsigned i = 0;; ++i) {
        if (!replace_file_atomically(target, temp, (i % 2) ? a : b).ok()) ::_exit(3);
        if (i == 0) {
          char one = 1;
          if (::write(ready[1], &one, 1) != 1) ::_exit(4);
        }
      }
    }
    ::close(ready[1]);
    char one;
    // Kill after the child finished a first replace, so every round cuts into a running sequence.
    const bool started = ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
    ::usleep(static_cast<useconds_t>(pause_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "child failed before its first replace, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << WEXITSTATUS(status);
    const std::string now = read_text(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": target holds " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace kq::platform
