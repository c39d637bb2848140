#pragma once
// Content encodings for scripted bodies.
#include <string>
#include <string_view>

#include "platform/result.h"

namespace kq::fakes {

kq::Result<std::string> gzip_encode(std::string_view data);
kq::Result<std::string> brotli_encode(std::string_view data);

}  // namespace kq::fakes
