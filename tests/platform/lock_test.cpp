/*
 * Checks file locks between two processes and between two descriptors of one process, then the
 * open modes and the close-on-exec flag. LockHolder forks a child that takes the lock, reports the
 * result over one pipe and then waits on a second pipe. The parent's constructor returns only
 * after that report, so a test that has seen locked() can try the lock itself without depending on
 * timing.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/errors.h"
#include "platform/fd.h"
#include "platform/file_lock.h"

namespace kq::platform {
namespace {

using testing::TempDir;

// A child process that holds the lock on path until told to go.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    // The child closes its copy of the pipe's writing end, since otherwise its later read would
    // never see end of file. It leaves through _exit so that it does not run the parent's
    // destructors, such as the one that deletes the test folder.
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      // Opened after the fork, so the lock belongs to a file description the parent does not
      // share.
      auto held = open_locked(path, LockOpen::existing_only, LockWait::wait);
      char status = held.ok() ? 'L' : 'E';
      if (::write(to_parent[1], &status, 1) != 1) ::_exit(2);
      char go;
      (void)::read(to_child[0], &go, 1);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    to_child_ = to_child[1];
    char status = 0;
    // Blocks until the child reports. A child that ends without writing gives a read of 0 bytes,
    // which leaves locked_ false.
    locked_ = ::read(to_parent[0], &status, 1) == 1 && status == 'L';
    ::close(to_parent[0]);
  }
  ~LockHolder() { finish(); }
  bool locked() const { return locked_; }
  // Closing the pipe ends the child's read, and waitpid returns once the child has exited and its
  // lock is gone. Setting pid_ to -1 makes a second call, such as the one from the destructor, do
  // nothing.
  void finish() {
    if (pid_ <= 0) return;
    ::close(to_child_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool locked_ = false;
};

TEST(FileLock, HeldByAnotherProcessRefusesAtOnceThenSucceedsAfterItEnds) {
  TempDir dir;
  const auto path = dir / "active.lock";
  auto created = open_locked(path, LockOpen::create_new, LockWait::fail_at_once);
  ASSERT_TRUE(created.ok()) << created.message();
  // The parent's own lock must go first. Otherwise the child would wait for it while the parent
  // waits for the child's report.
  created->close();

  LockHolder holder(path);
  ASSERT_TRUE(holder.locked());
  auto refused = open_locked(path, LockOpen::existing_only, LockWait::fail_at_once);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_lock_busy(refused.error())) << refused.message();

  holder.finish();
  auto granted = open_locked(path, LockOpen::existing_only, LockWait::fail_at_once);
  EXPECT_TRUE(granted.ok()) << granted.message();
  // The waiting form is granted as well once the file is free again.
  granted->close();
  EXPECT_TRUE(open_locked(path, LockOpen::existing_only, LockWait::wait).ok());
}

TEST(FileLock, TwoDescriptorsInOneProcessExcludeEachOther) {
  TempDir dir;
  const auto path = dir / "active.lock";
  auto first = open_locked(path, LockOpen::create_new, LockWait::wait);
  ASSERT_TRUE(first.ok());
  auto second = open_locked(path, LockOpen::existing_only, LockWait::fail_at_once);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(is_lock_busy(second.error()));

  // Closing some other descriptor of the same file must not drop the lock (it would with
  // process-wide locks).
  {
    auto other = open_fd(path, O_RDONLY);
    ASSERT_TRUE(other.ok());
  }
  EXPECT_FALSE(open_locked(path, LockOpen::existing_only, LockWait::fail_at_once).ok());

  first->close();
  EXPECT_TRUE(open_locked(path, LockOpen::existing_only, LockWait::fail_at_once).ok());
}

TEST(FileLock, OpenModesAreHonoured) {
  TempDir dir;
  const auto path = dir / "active.lock";
  auto missing = open_locked(path, LockOpen::existing_only, LockWait::fail_at_once);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(path)) << "existing_only must not create the file";

  testing::write_text(path, "");
  auto again = open_locked(path, LockOpen::create_new, LockWait::fail_at_once);
  ASSERT_FALSE(again.ok());
  // Nobody holds this file, so the refusal has to be distinguishable from a busy lock.
  EXPECT_FALSE(is_lock_busy(again.error()));
}

// A child process started by the program (the update script) must not inherit open files or locks.
TEST(FileDescriptors, EveryOpenedDescriptorIsCloseOnExec) {
  TempDir dir;
  testing::write_text(dir / "plain", "x");
  auto read_fd = open_fd(dir / "plain", O_RDONLY);
  auto write_fd = open_fd(dir / "made", O_WRONLY | O_CREAT, 0600);
  auto folder_fd = open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
  auto lock = open_locked(dir / "held.lock", LockOpen::create_new, LockWait::fail_at_once);
  ASSERT_TRUE(read_fd.ok() && write_fd.ok() && folder_fd.ok() && lock.ok());
  for (int fd : {read_fd->get(), write_fd->get(), folder_fd->get(), lock->fd()}) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A failed fcntl returns -1, which has all bits set and would pass the flag test below, so
    // failure is ruled out first.
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
}

}  // namespace
}  // namespace kq::platform
