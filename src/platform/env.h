#pragma once
// Environment variables as text: a value that is not valid UTF-8 counts as unset.
#include <optional>
#include <string>

namespace kq::platform {

// The value of the variable, or nothing when it is unset or not valid UTF-8. An empty value is returned.
std::optional<std::string> env_text(const char* name);

}  // namespace kq::platform
