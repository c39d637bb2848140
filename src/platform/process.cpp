#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"

namespace kq::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> self_exe_path() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return system_error("readlink /proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 64 * 1024) return make_error("readlink /proc/self/exe: path too long");
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kq::platform
