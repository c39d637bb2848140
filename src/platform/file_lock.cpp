/*
 * Opens a file, locks it through its descriptor, then moves that descriptor into a LockedFile,
 * which keeps the lock until it is closed.
 */
#include "platform/file_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/errors.h"

namespace kq::platform {

Status lock_whole_file(int fd, LockWait wait) {
  struct flock lock {};
  // A write lock needs a descriptor opened for writing, hence O_RDWR in open_locked.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however far it grows
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  const int command = wait == LockWait::wait ? F_OFD_SETLKW : F_OFD_SETLK;
  int rc;
  do {
    rc = ::fcntl(fd, command, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return system_error("lock", errno);
  return {};
}

Result<LockedFile> open_locked(const std::filesystem::path& path, LockOpen open, LockWait wait) {
  int flags = O_RDWR;
  if (open == LockOpen::create_new) flags |= O_CREAT | O_EXCL;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  auto fd = open_fd(path, flags | O_NOFOLLOW, 0644);
  if (!fd) return fd.error();
  if (auto locked = lock_whole_file(fd->get(), wait); !locked) return locked.error();
  return LockedFile(std::move(fd.value()));
}

}  // namespace kq::platform
