#pragma once
// Replacing a file's contents so that a reader (or a crash) sees either the old or the new bytes.
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace kq::platform {

// Writes bytes to the file temp_name beside target (same folder; any file of that name is replaced),
// fsyncs it, renames it over target and fsyncs the folder. On any failure the temporary file is removed
// and target is left as it was. A temp_name with a "/", ".", ".." or the target's own name is refused.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view temp_name,
                               std::string_view bytes);

}  // namespace kq::platform
