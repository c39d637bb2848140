#pragma once
// The running process.
#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace kq::platform {

std::uint32_t process_id();

// Whether a process with this id exists now (also one of another user). 0 is no process id.
bool process_exists(std::uint32_t pid);

// The absolute path of the running program's executable (/proc/self/exe).
Result<std::filesystem::path> self_exe_path();

}  // namespace kq::platform
