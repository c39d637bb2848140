// Play lines on any pair of texts (split at the first line feed): every line and episode is named,
// every address is trimmed and holds no "$".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/play_lines.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string_view from = input.substr(0, cut);
  const std::string_view url = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  for (const kq::vod::PlayLine& line : kq::vod::parse_play_lines(from, url)) {
    if (line.name.empty() || line.episodes.empty()) std::abort();
    for (const kq::vod::Episode& e : line.episodes) {
      if (e.title.empty() || e.url.empty() || e.url.find('$') != std::string::npos) std::abort();
      if (kq::text::trim_white_space(e.url) != e.url) std::abort();
    }
  }
  return 0;
}
