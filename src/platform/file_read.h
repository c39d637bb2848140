#pragma once
// Reading a whole regular file with a size limit.
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace kq::platform {

// The file's bytes. Fails (without blocking) on anything that is not a regular file — a FIFO, a device,
// a folder — and when the file holds more than max_bytes (checked while reading, not only from its size).
// is_not_found(error) tells a missing file from other failures.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace kq::platform
