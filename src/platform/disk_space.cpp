#include "platform/disk_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fd.h"

namespace kq::platform {

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  // O_PATH would do for a folder, but fstatvfs needs a descriptor it can query on every file system.
  auto fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd.error();
  struct statvfs st {};
  if (::fstatvfs(fd->get(), &st) != 0) return system_error("fstatvfs", errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace kq::platform
