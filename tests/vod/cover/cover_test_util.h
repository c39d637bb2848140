#pragma once
// Temporary folders and files with chosen sizes and times for the cover cache tests.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kq::vod::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kq-cover-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of `size` bytes that takes no disk space (a hole), so folders of 100 MiB cost nothing.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
  ::close(fd);
}

inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Sets the modification time of the path itself (a link is not followed).
inline void set_mtime_ns(const std::filesystem::path& path, std::int64_t mtime_ns) {
  struct timespec times[2];
  times[0].tv_sec = mtime_ns / kNsPerSecond;
  times[0].tv_nsec = mtime_ns % kNsPerSecond;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::int64_t mtime_ns_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec;
}

// Picture bodies of an exact size: the magic bytes, then filler.
inline std::string png_of_size(std::size_t size) {
  std::string body("\x89PNG\r\n\x1A\n", 8);
  body.resize(size, 'p');
  return body;
}

inline std::string jpeg_of_size(std::size_t size) {
  std::string body("\xFF\xD8\xFF\xE0", 4);
  body.resize(size, 'j');
  return body;
}

}  // namespace kq::vod::testing
