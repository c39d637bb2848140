#pragma once
// Shared by the store tests: a store environment over a temporary root, and probes of the files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/file_lock.h"
#include "platform/helpers.h"
#include "segfast/store/store.h"

namespace kq::segfast::testing {

using platform::testing::TempDir;
using platform::testing::read_text;
using platform::testing::write_text;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kPlenty = 1ull << 50;

// Plenty of free space and short pauses between removal tries.
inline StoreEnv env_at(const std::filesystem::path& root) {
  StoreEnv env;
  env.root = root;
  env.free_space = [](const std::filesystem::path&) -> Result<std::uint64_t> { return kPlenty; };
  env.timing.remove_retry_pause = 5ms;
  return env;
}

// Whether another open of the file is refused its lock at once (someone holds it).
inline bool lock_is_held(const std::filesystem::path& lock_file) {
  auto probe = platform::open_locked(lock_file, platform::LockOpen::existing_only, platform::LockWait::fail_at_once);
  return !probe.ok() && platform::is_lock_busy(probe.error());
}

inline bool is_there(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

// Waits (up to 10 s) until the store's identifier has left the live set: its folder removal is done.
inline bool wait_until_gone(const std::string& id) {
  for (int i = 0; i < 2000 && is_live_store(id); ++i) std::this_thread::sleep_for(5ms);
  return !is_live_store(id);
}

}  // namespace kq::segfast::testing
