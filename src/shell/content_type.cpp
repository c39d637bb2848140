/*
 * Picks a content type by comparing the end of the file name, case-sensitively, with a fixed
 * table, and falls back to application/octet-stream.
 */
#include <array>
#include <string_view>
#include <utility>

#include "shell/assets.h"

namespace kq::shell {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [ext, type] : kTypes) {
    // A name that is nothing but an extension gets the fallback: "/.js" leaves ".js", whose 3
    // characters are not more than the extension's 3.
    if (name.size() > ext.size() && name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace kq::shell
