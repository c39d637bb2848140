#pragma once
// The program's version: what `version` answers, the application context's version, and the running
// version the update check compares.
#include <string_view>

namespace kq::main {

inline constexpr std::string_view APP_VERSION = "1.8.18";

}  // namespace kq::main
