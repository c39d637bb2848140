/*
 * Fills a string from getrandom, looping until the full count has arrived; a count of zero makes
 * no system call.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/errors.h"

namespace kq::platform {

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("getrandom", errno);
    }
    // A call may deliver fewer bytes than asked, so the next one continues behind them.
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace kq::platform
