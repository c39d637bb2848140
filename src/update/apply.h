#pragma once
// The update apply: hands the verified download to a small script that replaces the program once
// this process has ended, then ends this process 600 ms later. The Windows batch form is kept as pure
// functions; the Linux form is "apply.sh", run by /bin/sh in a session of its own with the paths as
// arguments, never pasted into the script text.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kq::update {

// Windows: the path with every '%' doubled.
std::string escape_for_batch(std::string_view path);
// Windows: the 16-line "apply.cmd" text, each line ended by CR LF.
std::string windows_apply_script(std::string_view new_file, std::string_view program);

// Linux: the text of "apply.sh". Arguments: the new file, the program to replace, the id of the process
// to wait for, and optionally the pause between two tries in seconds (1 when not given; only tests give
// it). It waits until that process has gone, copies the new file to a temporary name beside the
// program, sets mode 755 and renames it over the program; after 15 failed tries it takes the new file
// itself instead. Then it deletes itself and becomes (exec) the program it chose.
extern const std::string_view APPLY_SH;
inline constexpr std::string_view kApplyScriptName = "apply.sh";

struct ScriptLaunch {
  std::filesystem::path script;
  std::filesystem::path new_file;
  std::filesystem::path program;
  std::uint32_t old_pid = 0;
  std::optional<std::string> pause_seconds;  // tests only
};

// Starts /bin/sh on the script in a new session, standard streams on /dev/null, no other descriptor
// inherited, signal dispositions reset; not waited for. Answers the process id.
Result<pid_t> start_apply_script(const ScriptLaunch& launch);

// The same path, compared component by component (repeated separators do not matter; links are not
// resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct ApplyHooks {
  std::function<void()> end_sessions;           // ends every segment session
  std::function<void(int status)> request_exit;  // asks the shell to end the process
  std::chrono::milliseconds exit_delay{600};
  std::function<Result<pid_t>(const ScriptLaunch&)> start_script = start_apply_script;  // tests record it
};

// Checks that `path` is this process's verified download (again: size, program check, MD5), writes
// the script into the update folder, ends the segment sessions, starts the script, and requests the
// exit after the delay on a thread of its own. Once the script runs no download starts any more (one
// would delete the file the script is about to install). Fails with "更新文件不存在，请重新下载",
// "无法定位当前程序：…", "更新文件与当前程序相同", "写入更新脚本失败：…" or "无法启动更新脚本：…".
Status update_apply(std::string_view path, const ApplyHooks& hooks);

}  // namespace kq::update
