#pragma once
// The running process.
#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace kq::platform {

std::uint32_t process_id();

// The absolute path of the running program's executable (/proc/self/exe).
Result<std::filesystem::path> self_exe_path();

}  // namespace kq::platform
