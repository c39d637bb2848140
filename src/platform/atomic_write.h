#pragma once
// Replacing a file's contents so that a reader (or a crash) sees either the old or the new bytes.
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace kq::platform {

// Writes bytes to the file temp_name beside target (same folder), fsyncs it, renames it over target and
// fsyncs the folder. The temporary file is created anew, exclusively and for the owner only (mode
// 0600), after whatever had its name is unlinked: a link placed there is never written through, and
// target ends with mode 0600 whatever its mode was. On any failure the temporary file is removed and
// target is left as it was. A temp_name with a "/", ".", ".." or the target's own name is refused.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view temp_name,
                               std::string_view bytes);

}  // namespace kq::platform
