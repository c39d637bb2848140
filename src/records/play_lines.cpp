/*
 * Turns two parallel texts into play lines. Names and episode lists are split at the same
 * separator and paired by position, then read_episode filters the pieces of each list. The work is
 * done on views into the caller's texts; strings are built only for what is kept.
 */
#include "records/play_lines.h"

#include <string>

#include "text/text.h"
#include "url/url.h"

namespace kq::vod {

namespace {

// Empty parts are kept so that names and lists stay aligned: "a$$$$$$b" split at "$$$" gives "a",
// "" and "b". An empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.push_back(text);
  return parts;
}

bool is_playable(std::string_view address) {
  Result<url::Url> u = url::Url::parse(address);
  return u && (u->scheme() == "http" || u->scheme() == "https") && u->has_host() && !u->hostname().empty();
}

// One piece "title$address[$flag]" (or a bare address) → its episode, or nothing when the address
// is not playable. A third "$" part is the episode's player flag, not part of the address.
bool read_episode(std::string_view piece, std::size_t kept, Episode& out) {
  // Without a "$" the whole piece stays the address and the title stays empty.
  std::string_view title, address = piece;
  if (const std::size_t d = piece.find('$'); d != std::string_view::npos) {
    title = piece.substr(0, d);
    address = piece.substr(d + 1);
    if (const std::size_t flag = address.find('$'); flag != std::string_view::npos) address = address.substr(0, flag);
  }
  address = text::trim_white_space(address);
  // This test comes before out is written, so a rejected piece leaves it untouched.
  if (!is_playable(address)) return false;
  title = text::trim_white_space(title);
  out.title = title.empty() ? "第" + std::to_string(kept + 1) + "集" : std::string(title);
  out.url = std::string(address);
  return true;
}

}  // namespace

std::vector<PlayLine> parse_play_lines(std::string_view play_from, std::string_view play_url) {
  const std::vector<std::string_view> names = split(play_from, "$$$");
  const std::vector<std::string_view> lists = split(play_url, "$$$");
  std::vector<PlayLine> lines;
  for (std::size_t n = 0; n < lists.size(); ++n) {
    PlayLine line;
    for (std::string_view piece : split(lists[n], "#")) {
      Episode e;
      if (read_episode(piece, line.episodes.size(), e)) line.episodes.push_back(std::move(e));
    }
    // Skipping a list does not shift n, so later lists still meet their own names.
    if (line.episodes.empty()) continue;
    // There may be fewer names than lists; surplus names are ignored.
    const std::string_view name = n < names.size() ? text::trim_white_space(names[n]) : std::string_view();
    line.name = name.empty() ? "线路 " + std::to_string(n + 1) : std::string(name);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace kq::vod
