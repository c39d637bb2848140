/*
 * Fills six process-wide memories (list, detail, source health, search marks, class keys and class
 * items) and checks that they are emptied together, while the block words follow the settings
 * instead. The first test calls clear_caches() directly; the second reaches the same emptying
 * through hooks installed on a state store. The helpers work on the same global objects in both
 * tests.
 */
#include "cache/clear.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "adfilter/block_words.h"
#include "cache/catalogue_caches.h"
#include "cache/class_memory.h"
#include "cache/health.h"
#include "cache/search_marks.h"
#include "store/commands.h"

namespace kq::cache {
namespace {

// Gives an equal value on every call, so the key derived from it when filling matches the key used
// when checking.
store::Source source() {
  store::Source s;
  s.name = "s";
  s.api = "http://api.example/";
  s.enabled = true;
  return s;
}

void fill_every_memory() {
  vod::VodView card;
  card.id = "1";
  list_cache_put("L", {card});
  detail_cache_put("D", vod::Vod{});
  record_source_success("s", 1);
  mark_search_unsupported(source());
  CLASS_KEY_CACHE().store(source_key(source()), "t");
  CLASS_ITEMS_CACHE().record(source(), "5", true);
}

void expect_every_memory_empty() {
  EXPECT_EQ(LIST_CACHE().size(), 0u);
  EXPECT_EQ(DETAIL_CACHE().size(), 0u);
  EXPECT_TRUE(source_health().empty());
  EXPECT_TRUE(search_unsupported_sources({source()}).empty());
  EXPECT_FALSE(CLASS_KEY_CACHE().lookup(source_key(source())).has_value());
  EXPECT_TRUE(CLASS_ITEMS_CACHE().records_of(source_key(source())).empty());
}

TEST(ClearCaches, EmptiesTheSixMemoriesAndLeavesTheWords) {
  store::Settings settings;
  settings.block_classes = {"独家"};
  adfilter::apply_block_classes(settings);
  fill_every_memory();
  // Proves that the filling worked; otherwise the emptiness checks below could pass on memories
  // that never held anything.
  ASSERT_EQ(LIST_CACHE().size(), 1u);
  ASSERT_EQ(search_unsupported_sources({source()}).size(), 1u);
  ASSERT_EQ(CLASS_ITEMS_CACHE().records_of(source_key(source())).at("5"), true);
  clear_caches();
  expect_every_memory_empty();
  EXPECT_EQ(adfilter::block_words(), std::vector<std::string>{"独家"});
  // Records after an emptying land in the emptied memories.
  record_source_failure("s", "HTTP 500");
  EXPECT_EQ(source_health().size(), 1u);
  clear_caches();
}

TEST(ClearCaches, InstalledHooksRunAfterASuccessfulSetSettings) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kq-cache-hooks-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner block destroys the store before its directory is removed.
    store::StateStore state(dir / "state.json");
    state.set_state(store::default_state());
    install_store_hooks(state);
    // Filled after the initial state is set and the hooks are installed, so it is set_settings
    // that must empty the memories.
    fill_every_memory();
    store::Settings settings;
    settings.ad_filter = true;
    settings.block_classes = {"短剧", " 预告 "};
    ASSERT_TRUE(store::set_settings(state, settings).ok());
    expect_every_memory_empty();
    EXPECT_EQ(adfilter::block_words(), (std::vector<std::string>{"短剧", " 预告 "}));
    // The stored word keeps its surrounding spaces, yet matching disregards them.
    EXPECT_TRUE(adfilter::is_blocked("预告片"));
    settings.ad_filter = false;
    ASSERT_TRUE(store::set_settings(state, settings).ok());
    // With the filter off the word list is empty although block_classes still holds two entries.
    EXPECT_TRUE(adfilter::block_words().empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kq::cache
