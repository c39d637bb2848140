#pragma once
// Free space of a file system.
#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace kq::platform {

// Bytes available to an unprivileged caller on the file system holding path (f_bavail × f_frsize).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace kq::platform
