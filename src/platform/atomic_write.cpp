#include "platform/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errors.h"
#include "platform/fd.h"

namespace kq::platform {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status sync_fd(int fd, const char* what) {
  if (::fsync(fd) != 0) return system_error(what, errno);
  return {};
}

// The temporary file is always a new one, created here for the owner only: whatever had its name (a
// file left by a killed run, a hard or symbolic link someone placed there) is unlinked, never opened.
Result<UniqueFd> create_temporary(const std::filesystem::path& temp) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return system_error("remove temporary file", errno);
  return open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

Status write_and_sync(UniqueFd fd, std::string_view bytes) {
  if (auto w = write_all(fd.get(), bytes.data(), bytes.size()); !w) return w;
  if (auto s = sync_fd(fd.get(), "fsync"); !s) return s;
  return fd.close();
}

Status sync_folder(const std::filesystem::path& folder) {
  auto fd = open_fd(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  return sync_fd(fd->get(), "fsync folder");
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& target, std::string_view temp_name,
                               std::string_view bytes) {
  if (temp_name.empty() || temp_name.find('/') != std::string_view::npos || temp_name == "." ||
      temp_name == "..") {
    return make_error("invalid temporary file name");
  }
  if (target.filename() == temp_name) return make_error("temporary file name is the target's own name");
  const auto folder = folder_of(target);
  const auto temp = folder / std::filesystem::path(std::string(temp_name));
  auto fd = create_temporary(temp);
  // Not ours when the create failed: nothing to remove.
  if (!fd) return fd.error();
  if (auto written = write_and_sync(std::move(fd).value(), bytes); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return system_error("rename", code);
  }
  // The new contents are in place, so the replace has happened; a failed folder sync only weakens
  // durability across power loss and must not make the caller believe the old contents remain.
  (void)sync_folder(folder);
  return {};
}

}  // namespace kq::platform
