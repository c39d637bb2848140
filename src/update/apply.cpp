/*
 * Replaces the running program with a verified download. A process cannot simply swap its own file
 * and restart, so a detached shell script is written and started, waits for this process to end,
 * puts the new file in place and starts it, while this process exits after a short delay. Before
 * that the update file is checked against the finished download, whose handover is then kept until
 * the process ends. For Windows the code here builds the text of a batch script that does the same
 * work.
 */
#include "update/apply.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/process.h"
#include "update/download.h"
#include "update/file_check.h"
#include "update/program_kind.h"

extern char** environ;

namespace kq::update {
namespace {

constexpr const char* kMissingUpdate = "更新文件不存在，请重新下载";

bool is_regular_file(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file is still the one the download verified.
bool still_verified(const std::filesystem::path& path, const VerifiedDownload& verified) {
  // Reads the file again, since it may have changed on disk after the download; a read error
  // counts as no longer verified.
  Result<FileFacts> facts = read_file_facts(path, running_program_kind());
  return facts && facts->is_program && facts->size == verified.size && facts->md5 == verified.md5;
}

// The file actions and attributes of the script's start; released with the object.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0 && ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Streams on /dev/null, every other descriptor closed, a session of its own, default signals.
  int prepare() {
    // Stands for either init call having failed, whatever its own error code was.
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // File actions run in the order they are added: descriptor 1 must be open before it is
    // duplicated to 2, and closing from 3 upward comes last. rc keeps the first error and skips
    // the remaining steps.
    int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    // Ignored signals stay ignored across exec, so they are reset here; otherwise the script and
    // the program it starts would inherit them.
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) {
      // The mask and the default set have no effect unless their flags are set. The new session
      // detaches the script from this process's terminal.
      rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Takes the function by value because it runs on a detached thread that outlives update_apply and
// its hooks reference.
void exit_after_delay(std::function<void(int)> request_exit, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  request_exit(0);
}

}  // namespace

// In a batch file %% stands for one percent sign: "100%" becomes "100%%", while a single % could
// start a variable.
std::string escape_for_batch(std::string_view path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// n rises after each failed copy and 15 leads to the fallback, so there are 15 tries with 14
// pauses between them, the ping serving as the pause of about a second. If all fail, the new file
// is started from where it lies. The script deletes itself last, and lines end in CRLF.
std::string windows_apply_script(std::string_view new_file, std::string_view program) {
  const std::string n = escape_for_batch(new_file);
  const std::string p = escape_for_batch(program);
  const std::string lines[] = {
      "@echo off",
      "set /a n=0",
      ":retry",
      "copy /Y \"" + n + "\" \"" + p + "\" >nul 2>nul",
      "if not errorlevel 1 goto done",
      "set /a n+=1",
      "if %n% GEQ 15 goto fallback",
      "ping -n 2 127.0.0.1 >nul",
      "goto retry",
      ":done",
      "start \"\" \"" + p + "\"",
      "goto cleanup",
      ":fallback",
      "start \"\" \"" + n + "\"",
      ":cleanup",
      "del /F /Q \"%~f0\" >nul 2>nul",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Each of up to 15 tries needs the old process gone, then copies to a temporary name in the
// program's own folder, so that the mv is a rename within one file system. After the last failure
// the new file itself is started. Bare names get "./", which makes the folder cut work and keeps
// exec from searching PATH. The script removes itself before exec, which does not return.
const std::string_view APPLY_SH = R"SH(# Replaces a program by its verified update once the old process has gone, then starts it.
# Arguments: the new file, the program, the old process id, [the pause between tries in seconds].
new_file=$1
program=$2
old_pid=$3
pause=${4:-1}
case $new_file in /*) ;; *) new_file=./$new_file ;; esac
case $program in /*) ;; *) program=./$program ;; esac
folder=${program%/*}
[ -n "$folder" ] || folder=/
temp=$folder/.${program##*/}.update-$$

# An ended process that its parent has not reaped yet still answers kill -0, but runs no more.
old_gone() {
  kill -0 "$old_pid" 2>/dev/null || return 0
  while IFS= read -r line; do
    case $line in State:*zombie* | State:*dead*) return 0 ;; State:*) return 1 ;; esac
  done < "/proc/$old_pid/status"
  return 1
}

# Never a copy in place: the program's name only ever holds a whole file.
replace() {
  old_gone || return 1
  if cp -f -- "$new_file" "$temp" && chmod 755 -- "$temp" && mv -f -- "$temp" "$program"; then
    return 0
  fi
  rm -f -- "$temp"
  return 1
}

tries=0
while :; do
  if replace; then
    start=$program
    break
  fi
  tries=$((tries + 1))
  if [ "$tries" -ge 15 ]; then
    start=$new_file
    break
  fi
  sleep "$pause"
done
rm -f -- "$0"
# Not started in the background: that would leave it with SIGINT and SIGQUIT ignored.
exec "$start"
)SH";

Result<pid_t> start_apply_script(const ScriptLaunch& launch) {
  SpawnSetup setup;
  if (int rc = setup.prepare(); rc != 0) return make_error(std::strerror(rc), rc);
  const std::string pid_text = std::to_string(launch.old_pid);
  // Run through /bin/sh, so the script file needs no execute permission. The order must match the
  // script's $1 to $4.
  std::vector<std::string> args = {"/bin/sh", launch.script.string(), launch.new_file.string(),
                                   launch.program.string(), pid_text};
  if (launch.pause_seconds) args.push_back(*launch.pause_seconds);
  // These pointers lead into the strings of args, which must not change from here until
  // posix_spawn returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return make_error(std::strerror(rc), rc);
  return pid;
}

// Compares component by component without asking the file system: "a//b" equals "a/b", but a
// symbolic link and its target differ.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Status update_apply(std::string_view path, const ApplyHooks& hooks) {
  if (!is_regular_file(path)) return make_error(kMissingUpdate);
  const Result<std::filesystem::path>& program = running_program_path();
  if (!program) return make_error("无法定位当前程序：" + program.message());
  if (same_path(path, *program)) return make_error("更新文件与当前程序相同");
  // The path tests above come first, so a wrong path fails before the ready download is taken.
  // Until it is stored in kept, an early return destroys the handover.
  std::optional<Handover> handover = take_ready_download();
  if (!handover || !same_path(path, handover->file.path) || !still_verified(path, handover->file)) {
    return make_error(kMissingUpdate);
  }

  const std::filesystem::path script = update_dir() / kApplyScriptName;
  // Replaced atomically, so the shell cannot meet a half-written script.
  Status written = platform::replace_file_atomically(script, "apply.sh.tmp", APPLY_SH);
  if (!written) return make_error("写入更新脚本失败：" + written.message());
  // Runs after the script is on disk, so a failed write leaves the sessions alone.
  if (hooks.end_sessions) hooks.end_sessions();
  Result<pid_t> started = hooks.start_script({script, std::filesystem::path(path), *program, platform::process_id(), {}});
  if (!started) return make_error("无法启动更新脚本：" + started.message());
  // The process is ending: the download turn is never given back (left reachable, never freed).
  static auto* const kept = new std::optional<Handover>();
  *kept = std::move(handover);
  try {
    // The thread gets its own copies of the hook and the delay; detaching lets this function
    // return its success before the exit.
    std::thread(exit_after_delay, hooks.request_exit, hooks.exit_delay).detach();
  } catch (const std::system_error&) {
    hooks.request_exit(0);  // no thread for the delay: end now rather than never
  }
  return {};
}

}  // namespace kq::update
