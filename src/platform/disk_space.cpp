#include "platform/disk_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fd.h"

namespace kq::platform {

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  // O_PATH: needs no read permission and never blocks, whatever kind of file the path names.
  auto fd = open_fd(path, O_PATH);
  if (!fd) return fd.error();
  struct statvfs st {};
  if (::fstatvfs(fd->get(), &st) != 0) return system_error("fstatvfs", errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace kq::platform
