/*
 * Classifies errors by their numeric code alone, so an Error built without one matches neither
 * test.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kq::platform {

bool is_not_found(const Error& error) { return error.code == ENOENT || error.code == ENOTDIR; }

// POSIX lets fcntl refuse a conflicting lock with either code.
bool is_lock_busy(const Error& error) { return error.code == EAGAIN || error.code == EACCES; }

Error system_error(const char* what, int code) {
  return make_error(std::string(what) + ": " + std::strerror(code), code);
}

}  // namespace kq::platform
