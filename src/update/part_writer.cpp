/*
 * Writes pieces to a file in the order they were pushed, without making the pushing thread wait
 * for the disk. push queues a copy and starts a drain job when none is pending; drain empties the
 * queue and finish waits for it, then syncs and closes. The draining_ flag keeps it to one drain
 * at a time, which preserves the order, and finish must come after the last push.
 */
#include "update/part_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errors.h"
#include "rt/blocking.h"

namespace kq::update {

// Runs one drain on the pool; a job dropped unrun (the pool stopped) still releases finish().
struct PartWriter::DrainJob {
  std::shared_ptr<PartWriter> writer;
  bool ran = false;

  DrainJob(std::shared_ptr<PartWriter> w) : writer(std::move(w)) {}
  // The moved-from job is left with a null writer, so its destructor does not call abandon().
  DrainJob(DrainJob&& other) noexcept : writer(std::move(other.writer)), ran(other.ran) {}
  DrainJob(const DrainJob&) = delete;
  ~DrainJob() {
    if (writer && !ran) writer->abandon();
  }
  void operator()() {
    ran = true;
    writer->drain();
  }
};

Result<std::shared_ptr<PartWriter>> PartWriter::create(const std::filesystem::path& path, Progress progress) {
  // O_TRUNC starts each attempt from an empty file, and O_NOFOLLOW refuses a symbolic link at that
  // path.
  Result<platform::UniqueFd> fd = platform::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  return std::make_shared<PartWriter>(std::move(fd).value(), std::move(progress));
}

bool PartWriter::push(std::string_view piece) {
  bool start_drain = false;
  {
    std::lock_guard lock(mutex_);
    if (failure_) return false;
    queue_.emplace_back(piece);
    start_drain = !draining_;
    draining_ = true;
  }
  // Outside the lock: a job that the pool drops at once calls abandon(), which takes it.
  if (start_drain) rt::blocking_pool().submit(DrainJob(shared_from_this()));
  return true;
}

void PartWriter::drain() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty() && !failure_) {
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    // Released during the write, so push can go on queueing meanwhile; it is released again for
    // the progress call.
    lock.unlock();
    Status wrote = platform::write_all(fd_.get(), piece.data(), piece.size());
    lock.lock();
    if (!wrote) {
      failure_ = wrote.error();
      break;
    }
    written_ += piece.size();
    const std::uint64_t count = written_;
    lock.unlock();
    if (progress_) progress_(count);
    lock.lock();
  }
  queue_.clear();
  // Cleared under the same lock that saw the queue empty, so a later push starts a new drain and
  // no piece is left behind.
  draining_ = false;
  idle_.notify_all();
}

void PartWriter::abandon() {
  std::lock_guard lock(mutex_);
  // An earlier write failure is kept, as it tells more than a dropped job.
  if (!failure_) failure_ = make_error("写入任务未运行");
  queue_.clear();
  draining_ = false;
  idle_.notify_all();
}

Status PartWriter::finish() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !draining_; });
  if (failure_) return *failure_;
  if (::fsync(fd_.get()) != 0) {
    failure_ = platform::system_error("fsync", errno);
    return *failure_;
  }
  Status closed = fd_.close();
  if (!closed) failure_ = closed.error();
  return closed;
}

std::uint64_t PartWriter::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::optional<Error> PartWriter::write_failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace kq::update
