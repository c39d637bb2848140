#pragma once
// The files of the cover cache folder: reading a fresh picture, storing one, the size trim, the
// statistics and emptying. File-system failures never surface: they read as "nothing there".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vod/cover/limits.h"

namespace kq::vod {

// KorvidQeld/imgcache under the user's data folder (the current folder when none is set); read afresh
// on every call. Creates nothing.
std::filesystem::path imgcache_dir();

// One entry of the folder that counts as a file: neither a folder nor a symbolic link.
struct CachedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// The files of the folder with the size and time the listing gives; unreadable entries are skipped.
// None when the folder cannot be listed.
std::optional<std::vector<CachedFile>> list_cached_files(const std::filesystem::path& folder);

// The bytes of `file` when it exists (links followed), is at most limits.freshness old (a time in the
// future counts as age 0) and at most limits.max_picture_bytes long. A stale file is deleted; a larger
// one is left alone. None in every other case.
std::optional<std::string> read_fresh_picture(const std::filesystem::path& file, const CoverLimits& limits,
                                              std::int64_t now_ns);

// Creates the folder (with parents) and replaces folder/name with the bytes through a temporary file
// of a name unique to this write, so readers and concurrent writers only ever see whole pictures.
// False when the folder could not be made or the write failed (the earlier file then stays).
bool store_picture(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// Deletes a non-folder entry (a link itself, never its target). False when it stays.
bool remove_cached_file(const std::filesystem::path& path);

using FileRemover = std::function<bool(const std::filesystem::path&)>;

// Deletes files oldest first (stable for equal times) while their total is above max_bytes; a file
// that cannot be deleted keeps counting and the next one is tried. Answers the total afterwards.
std::uint64_t trim_files(std::vector<CachedFile> files, std::uint64_t max_bytes,
                         const FileRemover& remove = remove_cached_file);

// One listing of the folder, then trim_files over it.
void trim_folder(const std::filesystem::path& folder, std::uint64_t max_bytes);

struct ImgcacheStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Count and total size of the folder's files; {0, 0} when it cannot be listed.
ImgcacheStats folder_stats(const std::filesystem::path& folder);

// Deletes every entry that can be deleted as a file; sub-folders and the folder itself stay.
void clear_folder(const std::filesystem::path& folder);

}  // namespace kq::vod
