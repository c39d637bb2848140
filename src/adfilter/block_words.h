#pragma once
// The class-name words: cards whose class name contains one of them are dropped from list replies
// while the setting ad_filter is on.
#include <string>
#include <string_view>
#include <vector>

#include "store/model.h"

namespace kq::adfilter {

// Replaces the words with the settings' block_classes when ad_filter is on, with none when it is off.
// Start-up calls it with the loaded settings; the store calls it after every set_settings.
void apply_block_classes(const store::Settings& settings);

// True when `class_name` is not empty and contains one of the words, each trimmed of white space
// (empty trimmed words block nothing). Exact, case-sensitive substring match.
bool is_blocked(std::string_view class_name);

// A copy of the words as stored (untrimmed). Before the first apply: "广告" and "预告".
std::vector<std::string> block_words();

}  // namespace kq::adfilter
