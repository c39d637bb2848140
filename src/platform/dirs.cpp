#include "platform/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/errors.h"
#include "platform/fd.h"

namespace kq::platform {
namespace {

// The program's folders hold private data (history, keys in parse templates, covers): owner only.
constexpr mode_t kNewFolderMode = 0700;

// Deeper folders are listed but not entered; keeps descriptor use bounded.
constexpr int kMaxWalkDepth = 128;

FileInfo info_from(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = EntryType::file;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = EntryType::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = EntryType::symlink;
  }
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

Error from_error_code(const char* what, const std::error_code& ec) {
  return make_error(std::string(what) + ": " + ec.message(), ec.value());
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of fd (a folder descriptor) and lists it.
Result<std::vector<DirEntry>> list_fd(UniqueFd fd) {
  DIR* raw = ::fdopendir(fd.get());
  if (raw == nullptr) return system_error("fdopendir", errno);
  fd.release();
  DirHandle dir(raw);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return system_error("readdir", errno);
      return out;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirEntry{e->d_name, info_from(st)});
  }
}

Result<UniqueFd> open_folder_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_error("open folder", errno);
  return UniqueFd(fd);
}

void walk_into(int folder_fd, const std::filesystem::path& prefix, int depth,
               std::vector<WalkEntry>& out) {
  // list_fd consumes its descriptor; ours stays open for openat below.
  UniqueFd fd_copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd_copy.valid()) return;
  auto entries = list_fd(std::move(fd_copy));
  if (!entries) return;
  for (auto& entry : *entries) {
    auto relative = prefix / entry.name;
    out.push_back(WalkEntry{relative, entry.info});
    if (entry.info.type != EntryType::directory || depth >= kMaxWalkDepth) continue;
    auto child = open_folder_at(folder_fd, entry.name.c_str());
    if (child) walk_into(child->get(), relative, depth + 1, out);
  }
}

}  // namespace

Result<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_error("stat", errno);
  return info_from(st);
}

Status create_dirs(const std::filesystem::path& path) {
  if (path.empty()) return make_error("create folder: empty path", ENOENT);
  // One component at a time, so that every folder made here gets the private mode (not only the last).
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), kNewFolderMode) == 0 || errno == EEXIST) continue;
    return system_error("create folder", errno);
  }
  // An existing name on the way may be a file; only a folder (or a link to one) counts.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return system_error("create folder", errno);
  if (!S_ISDIR(st.st_mode)) return make_error("create folder: not a folder", ENOTDIR);
  return {};
}

Status remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return from_error_code("remove", ec);
  return {};
}

Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  return list_fd(std::move(fd.value()));
}

Result<std::vector<WalkEntry>> walk_tree(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  std::vector<WalkEntry> out;
  walk_into(fd->get(), {}, 0, out);
  return out;
}

}  // namespace kq::platform
