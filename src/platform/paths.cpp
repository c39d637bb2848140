/*
 * Picks folders by trying environment variables in a fixed order and ending at a constant path.
 * Paths are only composed here; nothing checks that they exist.
 */
#include "platform/paths.h"

#include <optional>
#include <string>

#include "platform/env.h"

namespace kq::platform {
namespace {

std::optional<std::string> non_empty_env(const char* name) {
  auto value = env_text(name);
  // Dropping empty values here is also what makes v->front() valid in data_base_dir.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path data_base_dir(BaseFallback fallback) {
  if (auto v = non_empty_env("LOCALAPPDATA")) return *v;
  // XDG rules: a relative XDG_DATA_HOME is invalid and ignored.
  if (auto v = non_empty_env("XDG_DATA_HOME"); v && v->front() == '/') return *v;
  // HOME=/home/u gives /home/u/.local/share.
  if (auto v = non_empty_env("HOME")) return std::filesystem::path(*v) / ".local" / "share";
  return fallback == BaseFallback::temp_folder ? temp_dir() : std::filesystem::path(".");
}

std::filesystem::path app_dir(BaseFallback fallback) { return data_base_dir(fallback) / "KorvidQeld"; }

std::filesystem::path temp_dir() {
  if (auto v = non_empty_env("TMPDIR")) return *v;
  return "/tmp";
}

}  // namespace kq::platform
