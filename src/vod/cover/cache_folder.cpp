/*
 * Keeps downloaded pictures as plain files in one folder and uses each file's modification time as
 * its age. Reading follows links and drops a picture that has grown too old, while storing writes
 * under a temporary name and then replaces the final file. Trimming and statistics both start from
 * the same directory listing, which leaves out links and subfolders. No state is held between
 * calls except a counter for temporary names, so the folder itself is the only record.
 */
#include "vod/cover/cache_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/atomic_write.h"
#include "platform/dirs.h"
#include "platform/file_read.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kq::vod {
namespace {

// Links are left out, so trimming neither counts nor deletes them, though clear_folder does unlink
// them.
bool counts_as_file(platform::EntryType type) {
  return type != platform::EntryType::directory && type != platform::EntryType::symlink;
}

struct FollowedInfo {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Metadata of the file a link points to (the cache reads through links like any reader would).
std::optional<FollowedInfo> followed_info(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  FollowedInfo info;
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The seconds are widened to 64 bits before multiplying, so the product is not computed in a
  // narrower type.
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

bool is_stale(std::int64_t mtime_ns, std::int64_t now_ns, std::chrono::nanoseconds freshness) {
  // A modification time in the future counts as age 0, so a clock set back does not make a file
  // stale.
  const std::int64_t age = mtime_ns > now_ns ? 0 : now_ns - mtime_ns;
  return age > freshness.count();
}

// "{name}.{pid}.{n}.tmp": unique among the writers of this process and of other processes.
std::string temp_name_for(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  std::string temp(name);
  temp += '.';
  temp += std::to_string(platform::process_id());
  temp += '.';
  // Relaxed order is enough because only the uniqueness of the number matters; "a.jpg" in process
  // 42 first gives "a.jpg.42.0.tmp".
  temp += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  temp += ".tmp";
  return temp;
}

}  // namespace

std::filesystem::path imgcache_dir() {
  return platform::app_dir(platform::BaseFallback::current_folder) / "imgcache";
}

// Returns nullopt when the folder cannot be listed, and an empty vector when it holds no files.
// Names are not filtered, so leftover ".tmp" files are listed too.
std::optional<std::vector<CachedFile>> list_cached_files(const std::filesystem::path& folder) {
  auto entries = platform::list_dir(folder);
  if (!entries) return std::nullopt;
  std::vector<CachedFile> files;
  files.reserve(entries->size());
  for (const auto& entry : *entries) {
    if (!counts_as_file(entry.info.type)) continue;
    files.push_back(CachedFile{folder / entry.name, entry.info.size, entry.info.mtime_ns});
  }
  return files;
}

std::optional<std::string> read_fresh_picture(const std::filesystem::path& file, const CoverLimits& limits,
                                              std::int64_t now_ns) {
  const auto info = followed_info(file);
  if (!info) return std::nullopt;
  // Staleness is tested before size, so an old file is deleted even when it is too large, while a
  // fresh oversized one is only skipped and stays on disk. For a link, the target's age decides
  // but the link itself is removed.
  if (is_stale(info->mtime_ns, now_ns, limits.freshness)) {
    (void)remove_cached_file(file);
    return std::nullopt;
  }
  if (info->size > limits.max_picture_bytes) return std::nullopt;
  // The limit holds while reading too, in case the file grew since its metadata was read.
  auto bytes = platform::read_whole_file(file, limits.max_picture_bytes);
  if (!bytes) return std::nullopt;
  return std::move(bytes.value());
}

bool store_picture(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
  if (!platform::create_dirs(folder)) return false;
  return platform::replace_file_atomically(folder / std::string(name), temp_name_for(name), bytes).ok();
}

bool remove_cached_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

// Removes oldest files first and returns the bytes that remain. With sizes 30, 20 and 50 from
// oldest to newest and a limit of 60, the total goes 100, 70, 50 and the newest file stays.
std::uint64_t trim_files(std::vector<CachedFile> files, std::uint64_t max_bytes, const FileRemover& remove) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= max_bytes) return total;
  std::stable_sort(files.begin(), files.end(),
                   [](const CachedFile& a, const CachedFile& b) { return a.mtime_ns < b.mtime_ns; });
  for (const auto& f : files) {
    if (total <= max_bytes) break;
    // A file that could not be removed still counts, so the loop goes on to newer ones and the
    // result may stay above the limit.
    if (remove(f.path)) total -= std::min(total, f.size);
  }
  return total;
}

void trim_folder(const std::filesystem::path& folder, std::uint64_t max_bytes) {
  auto files = list_cached_files(folder);
  if (files) (void)trim_files(std::move(*files), max_bytes);
}

ImgcacheStats folder_stats(const std::filesystem::path& folder) {
  ImgcacheStats stats;
  auto files = list_cached_files(folder);
  if (!files) return stats;
  for (const auto& f : *files) {
    ++stats.files;
    stats.bytes += f.size;
  }
  return stats;
}

// Unlinks every entry whatever its type; subfolders stay because unlink fails on a directory.
void clear_folder(const std::filesystem::path& folder) {
  auto entries = platform::list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) (void)remove_cached_file(folder / entry.name);
}

}  // namespace kq::vod
