/*
 * Checks the shared block list: apply_block_classes replaces it from settings, while block_words
 * and is_blocked read it. The list outlives a test, so the tests after the first apply their own
 * settings before checking anything. They cover the starting words, the matching rules, what is
 * stored, and replacement while another thread reads.
 */
#include "adfilter/block_words.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kq::adfilter {
namespace {

store::Settings settings_with(bool ad_filter, std::vector<std::string> words) {
  store::Settings s;
  s.ad_filter = ad_filter;
  s.block_classes = std::move(words);
  return s;
}

// Runs first in this binary: nothing has applied settings yet.
TEST(BlockWords, StartWithAdvertisementAndTrailerWords) {
  EXPECT_EQ(block_words(), (std::vector<std::string>{"广告", "预告"}));
  EXPECT_TRUE(is_blocked("电影广告"));
  EXPECT_TRUE(is_blocked("预告片"));
}

TEST(BlockWords, MatchTrimmedWordsAsCaseSensitiveSubstrings) {
  struct Case {
    const char* name;
    bool ad_filter;
    std::vector<std::string> words;
    std::string class_name;
    bool blocked;
  };
  // Words that trim to nothing have rows of their own because an empty string is a substring of
  // every name and would otherwise block everything. "BADGE" is blocked because it contains "AD".
  const Case cases[] = {
      {"exact word", true, {"广告", " 预告 "}, "广告", true},
      {"word inside", true, {"广告", " 预告 "}, "电影广告", true},
      {"padded word trimmed", true, {"广告", " 预告 "}, "预告片", true},
      {"unrelated name", true, {"广告", " 预告 "}, "电影", false},
      {"padding is not part of the match", true, {" 预告 "}, "预告", true},
      {"ideographic space trimmed", true, {"\u3000短剧\u3000"}, "热门短剧", true},
      {"filter off blocks nothing", false, {"广告"}, "广告", false},
      {"white-space word blocks nothing", true, {"  ", "\t"}, "a b", false},
      {"empty word blocks nothing", true, {""}, "电影", false},
      {"empty class name never blocked", true, {"广告"}, "", false},
      {"case-sensitive", true, {"AD"}, "ad", false},
      {"case-sensitive match", true, {"AD"}, "BADGE", true},
      {"later word blocks", true, {"x", "综艺"}, "综艺节目", true},
  };
  for (const auto& c : cases) {
    // Replaces the whole list, so no row depends on the words of the row before.
    apply_block_classes(settings_with(c.ad_filter, c.words));
    EXPECT_EQ(is_blocked(c.class_name), c.blocked) << c.name;
  }
}

TEST(BlockWords, StoredUnchangedOrEmptiedWhenTheFilterIsOff) {
  apply_block_classes(settings_with(true, {" a ", ""}));
  // The words come back with their padding and even the empty one, so trimming belongs to matching
  // and not to storing.
  EXPECT_EQ(block_words(), (std::vector<std::string>{" a ", ""}));
  apply_block_classes(settings_with(false, {"x"}));
  EXPECT_TRUE(block_words().empty());
}

TEST(BlockWords, ReadersSeeOneWholeListWhileItChanges) {
  const store::Settings first = settings_with(true, {"甲", "乙"});
  const store::Settings second = settings_with(true, {"丙", "丁"});
  // Must come before the reader starts: with a list left by an earlier test, "甲丁" might not be
  // blocked and would count as torn.
  apply_block_classes(first);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // "甲丁" is blocked by either list, so only a half-replaced list could let it through.
      if (!is_blocked("甲丁")) torn.fetch_add(1);
    }
  });
  // Odd steps apply first and even steps second, so each call changes the list. A mix such as "丙"
  // with "乙" would match neither character of "甲丁" and be counted.
  for (int i = 0; i < 2000; ++i) apply_block_classes(i % 2 ? first : second);
  // The reader loops until it sees this, so it has to be set before the join, which would
  // otherwise wait forever.
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kq::adfilter
