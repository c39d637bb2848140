/*
 * Checks which base folder is picked from LOCALAPPDATA, XDG_DATA_HOME and HOME, and what the
 * fallback gives when none of them is usable. Each row sets or unsets those variables and TMPDIR,
 * so the environment of the machine running the tests cannot affect the result. The application
 * folder is then expected directly below the same base.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "helpers.h"

namespace kq::platform {
namespace {

using testing::ScopedEnv;
using Env = std::optional<std::string>;

struct BaseCase {
  const char* label;
  // nullopt unsets the variable and "" sets it to empty; both cases are passed over.
  Env local_app_data, xdg_data_home, home, tmpdir;
  BaseFallback fallback;
  std::string expected;
};

TEST(DataFolder, BaseFollowsTheEnvironmentInOrder) {
  // The byte 0xff never occurs in UTF-8. The leading slash keeps the path absolute, so the
  // encoding is the only ground for refusing it.
  const std::string bad = "/bad\xff";
  // With LOCALAPPDATA unset, XDG_DATA_HOME as rel/x and HOME as /H, the relative path is skipped
  // and the base is /H/.local/share. Only HOME gets that suffix.
  const BaseCase cases[] = {
      {"LOCALAPPDATA first", "/L", "/X", "/H", "/T", BaseFallback::current_folder, "/L"},
      {"XDG when LOCALAPPDATA unset", std::nullopt, "/X", "/H", "/T", BaseFallback::current_folder, "/X"},
      {"XDG when LOCALAPPDATA empty", "", "/X", "/H", "/T", BaseFallback::current_folder, "/X"},
      {"XDG when LOCALAPPDATA not UTF-8", bad, "/X", "/H", "/T", BaseFallback::current_folder, "/X"},
      {"HOME when XDG relative", std::nullopt, "rel/x", "/H", "/T", BaseFallback::current_folder, "/H/.local/share"},
      {"HOME share", std::nullopt, std::nullopt, "/H", "/T", BaseFallback::current_folder, "/H/.local/share"},
      {"HOME when XDG not UTF-8", std::nullopt, bad, "/H", "/T", BaseFallback::temp_folder, "/H/.local/share"},
      {"current folder", std::nullopt, std::nullopt, std::nullopt, "/T", BaseFallback::current_folder, "."},
      {"current folder, HOME bad", std::nullopt, "", bad, "/T", BaseFallback::current_folder, "."},
      {"temp folder", std::nullopt, std::nullopt, std::nullopt, "/T", BaseFallback::temp_folder, "/T"},
      {"temp folder default", std::nullopt, std::nullopt, std::nullopt, std::nullopt, BaseFallback::temp_folder, "/tmp"},
      {"temp folder TMPDIR bad", std::nullopt, std::nullopt, "", bad, BaseFallback::temp_folder, "/tmp"},
      {"LOCALAPPDATA beats temp", "/L", std::nullopt, std::nullopt, "/T", BaseFallback::temp_folder, "/L"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LOCALAPPDATA", c.local_app_data);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(data_base_dir(c.fallback), std::filesystem::path(c.expected)) << c.label;
    EXPECT_EQ(app_dir(c.fallback), std::filesystem::path(c.expected) / "KorvidQeld") << c.label;
  }
}

}  // namespace
}  // namespace kq::platform
