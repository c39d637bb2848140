/*
 * Copies a variable's text out of the process environment, so callers own a string that later
 * environment changes cannot alter.
 */
#include "platform/env.h"

#include <cstdlib>

#include "text/text.h"

namespace kq::platform {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace kq::platform
