/*
 * Keeps one process-wide word list behind a mutex. apply_block_classes swaps in a complete new
 * list, while is_blocked scans it and block_words copies it under the same lock, so a reader sees
 * the old list or the new one, never a mix.
 */
#include "adfilter/block_words.h"

#include <mutex>
#include <utility>

#include "text/text.h"

namespace kq::adfilter {
namespace {

struct BlockWords {
  std::mutex mutex;
  std::vector<std::string> words{"广告", "预告"};
};

BlockWords& BLOCK_WORDS() {
  static BlockWords words;
  return words;
}

}  // namespace

void apply_block_classes(const store::Settings& settings) {
  std::vector<std::string> next = settings.ad_filter ? settings.block_classes : std::vector<std::string>{};
  BlockWords& bw = BLOCK_WORDS();
  {
    std::lock_guard lock(bw.mutex);
    bw.words.swap(next);
  }
  // `next` now holds the old list; it is freed outside the lock.
}

bool is_blocked(std::string_view class_name) {
  if (class_name.empty()) return false;
  BlockWords& bw = BLOCK_WORDS();
  std::lock_guard lock(bw.mutex);
  for (const std::string& word : bw.words) {
    std::string_view w = text::trim_white_space(word);
    // A blank word must be skipped: find() of an empty view matches at position 0 and would block
    // every named class.
    if (!w.empty() && class_name.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> block_words() {
  BlockWords& bw = BLOCK_WORDS();
  std::lock_guard lock(bw.mutex);
  return bw.words;
}

}  // namespace kq::adfilter
