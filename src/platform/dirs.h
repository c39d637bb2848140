#pragma once
// Folders: creating, removing, listing and walking; sizes and modification times. Symbolic links are
// reported as such and never followed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"

namespace kq::platform {

enum class EntryType { file, directory, symlink, other };

struct FileInfo {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;     // bytes as the file system reports them (a link's own size for a symlink)
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
};

struct DirEntry {
  std::string name;  // raw bytes of the name; may be invalid UTF-8 (see text.h is_valid_utf8)
  FileInfo info;
};

struct WalkEntry {
  std::filesystem::path relative;  // path below the walked folder
  FileInfo info;
};

// Information on the path itself (a symlink is not followed).
Result<FileInfo> file_info(const std::filesystem::path& path);

// Creates the folder with all missing parents, each made for its owner only (mode 0700); folders that
// exist keep their mode. An existing folder is success.
Status create_dirs(const std::filesystem::path& path);

// Removes the path and, for a folder, everything under it (links are removed, not followed).
// A path that does not exist is success.
Status remove_tree(const std::filesystem::path& path);

// The entries of one folder ("." and ".." left out), in no particular order. Entries that vanish or
// cannot be examined while listing are skipped.
Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& path);

// Every entry below the folder, depth first, parents before their contents. Descends only into real
// folders; symlinks are listed as symlinks. Sub-folders that cannot be opened are listed but not entered.
Result<std::vector<WalkEntry>> walk_tree(const std::filesystem::path& path);

}  // namespace kq::platform
