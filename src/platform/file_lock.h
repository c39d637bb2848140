#pragma once
// Exclusive whole-file locks held by an open file description (OFD locks): two descriptors opened
// separately exclude each other even in one process, and closing an unrelated descriptor of the same
// file does not drop the lock.
#include <filesystem>

#include "platform/fd.h"
#include "platform/result.h"

namespace kq::platform {

enum class LockWait { wait, fail_at_once };

enum class LockOpen {
  create_new,     // the file must not exist yet (O_CREAT | O_EXCL)
  existing_only,  // the file must exist; it is not created
};

// An open file holding the exclusive lock; destroying it closes the file, which releases the lock.
class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  bool holds_lock() const { return fd_.valid(); }
  // Closes the file now, which releases the lock.
  void close() { fd_ = UniqueFd(); }

 private:
  UniqueFd fd_;
};

// Takes the exclusive lock over the whole of the open file fd (F_OFD_SETLKW or F_OFD_SETLK).
// With fail_at_once a lock held elsewhere gives an error for which is_lock_busy() is true.
Status lock_whole_file(int fd, LockWait wait);

// Opens path for reading and writing and locks it; the file is closed again when locking fails.
Result<LockedFile> open_locked(const std::filesystem::path& path, LockOpen open, LockWait wait);

}  // namespace kq::platform
