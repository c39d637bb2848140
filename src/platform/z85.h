#pragma once
// Z85: four bytes as five printable characters.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kq::platform {

// Fails when the length is not a multiple of 4.
Result<std::string> z85_encode(std::string_view bytes);

// Fails when the length is not a multiple of 5, on a character outside the alphabet, or on a group
// whose value exceeds 32 bits.
Result<std::string> z85_decode(std::string_view text);

}  // namespace kq::platform
