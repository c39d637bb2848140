#pragma once
// An owned file descriptor, and opening files with O_CLOEXEC always set.
#include <filesystem>

#include "platform/result.h"

namespace kq::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the outcome (close can report a failed delayed write).
  Status close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added to flags. The error keeps errno (see errors.h).
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// Writes all of bytes, retrying short writes and EINTR.
Status write_all(int fd, const void* bytes, std::size_t size);

}  // namespace kq::platform
