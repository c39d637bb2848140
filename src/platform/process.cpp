/*
 * Answers process questions through getpid, kill and the /proc link, so self_exe_path needs /proc
 * to be mounted.
 */
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/errors.h"

namespace kq::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_exists(std::uint32_t pid) {
  // kill(0) and negative ids address process groups, not one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only runs the checks; EPERM means the process exists but may not
  // be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Result<std::filesystem::path> self_exe_path() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return system_error("readlink /proc/self/exe", errno);
    // readlink cuts long paths silently, so a completely full buffer counts as truncated: 256
    // bytes in 256 leads to a retry with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 64 * 1024) return make_error("readlink /proc/self/exe: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kq::platform
