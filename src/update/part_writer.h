#pragma once
// Internal to the download: the ".part" file written piece by piece on the blocking pool while the
// body arrives, so the engine thread that hands over the pieces never waits on the disk.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace kq::update {

class PartWriter : public std::enable_shared_from_this<PartWriter> {
 public:
  using Progress = std::function<void(std::uint64_t written)>;

  // Blocking: creates (or truncates) the file, private to the user until it is verified.
  static Result<std::shared_ptr<PartWriter>> create(const std::filesystem::path& path, Progress progress);

  // Any thread, never waits on the disk: queues a piece for writing. False once a write has failed.
  bool push(std::string_view piece);
  // Blocking: waits for the queued pieces, syncs and closes the file. The first write failure wins.
  Status finish();

  std::uint64_t written() const;
  std::optional<Error> write_failure() const;

  explicit PartWriter(platform::UniqueFd fd, Progress progress) : fd_(std::move(fd)), progress_(std::move(progress)) {}

 private:
  struct DrainJob;
  void drain();
  void abandon();  // a queued drain that never ran

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool draining_ = false;
  std::optional<Error> failure_;
  std::uint64_t written_ = 0;
  platform::UniqueFd fd_;
  Progress progress_;
};

}  // namespace kq::update
