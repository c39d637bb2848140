#pragma once
// Play lines of a title from its vod_play_from / vod_play_url texts.
#include <string_view>
#include <vector>

#include "records/records.h"

namespace kq::vod {

// Lines split at "$$$", episodes at "#", title and address at "$" (an address ends at a second "$",
// which begins the episode's player flag). Only http(s) addresses with a host survive; untitled
// episodes become "第{n}集" (n counts kept episodes), unnamed lines "线路 {n}" (n counts every list).
// Lines without an episode are left out. Never fails.
std::vector<PlayLine> parse_play_lines(std::string_view play_from, std::string_view play_url);

}  // namespace kq::vod
