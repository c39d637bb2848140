#pragma once
// Telling failures of the file layer apart by what went wrong.
#include "platform/result.h"

namespace kq::platform {

// The file or folder (or a folder on its path) does not exist.
bool is_not_found(const Error& error);

// A lock attempt that does not wait was refused because someone else holds the lock.
bool is_lock_busy(const Error& error);

// Builds an Error from errno (or the given code): "{what}: {strerror}" with the code kept.
Error system_error(const char* what, int code);

}  // namespace kq::platform
