#pragma once
// Where the program keeps its files.
#include <filesystem>

namespace kq::platform {

// What stands in for the user's data folder when none can be found in the environment.
enum class BaseFallback {
  current_folder,  // "." — for the state file, the cover cache and the segment root
  temp_folder,     // the system temporary folder — for the update folder
};

// The user's data folder: LOCALAPPDATA, else XDG_DATA_HOME, else $HOME/.local/share, else the fallback.
// Each variable must be set, non-empty and valid UTF-8 to count, and XDG_DATA_HOME must be absolute.
// Read afresh on each call.
std::filesystem::path data_base_dir(BaseFallback fallback);

// data_base_dir(fallback) / "KorvidQeld". Creates nothing.
std::filesystem::path app_dir(BaseFallback fallback);

// The system temporary folder: TMPDIR when set, non-empty and valid UTF-8, else "/tmp".
std::filesystem::path temp_dir();

}  // namespace kq::platform
