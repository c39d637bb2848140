#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fd.h"

namespace kq::platform {
namespace {

Status require_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error("fstat", errno);
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  return {};
}

// Reads up to max_bytes + 1 so an over-long file (even one that grew after fstat) is caught.
Result<std::string> read_limited(int fd, std::uint64_t max_bytes) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("read", errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return make_error("file too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused right after by fstat.
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd.error();
  if (auto regular = require_regular(fd->get()); !regular) return regular.error();
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return read_limited(fd->get(), max_bytes);
}

}  // namespace kq::platform
