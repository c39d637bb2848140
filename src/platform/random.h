#pragma once
// Cryptographically secure random bytes from the kernel.
#include <cstddef>
#include <string>

#include "platform/result.h"

namespace kq::platform {

// count random bytes (getrandom; waits for the pool only at early boot).
Result<std::string> random_bytes(std::size_t count);

}  // namespace kq::platform
