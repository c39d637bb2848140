/*
 * Ties a POSIX descriptor to one owner that closes it, with -1 as the empty state. open_fd returns
 * such an owner, release() gives ownership up, and write_all borrows a plain descriptor and leaves
 * it open.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace kq::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return {};
  // release() empties the object before the system call, so the destructor cannot close the same
  // number again, even after a failure.
  int rc = ::close(release());
  // After EINTR the descriptor is already gone on Linux; retrying could close someone else's.
  if (rc != 0 && errno != EINTR) return system_error("close", errno);
  return {};
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error("open", errno);
  return UniqueFd(fd);
}

Status write_all(int fd, const void* bytes, std::size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("write", errno);
    }
    // After a short write of 3 out of 10 bytes, the next turn sends the remaining 7 from p + 3.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kq::platform
