/*
 * Checks the marks put on sources that do not support searching: how long a mark counts, and which
 * sources of a given list are then named. The clock is moved by hand.
 */
#include "cache/search_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq::cache {
namespace {

using store::Source;
using store::SourceFormat;
using Names = std::vector<std::string>;

Source src(std::string name, bool enabled = true, SourceFormat format = SourceFormat::auto_) {
  Source s;
  s.name = std::move(name);
  // Reads s.name because name has already been moved from.
  s.api = "http://api.example/" + s.name;
  s.format = format;
  s.enabled = enabled;
  return s;
}

TEST(SearchMarks, MarkCountsForFewerThan300SecondsAndIsThenDropped) {
  platform::TestClock clock(10'000);
  SearchMarks marks(clock);
  const std::vector<Source> sources{src("a")};
  marks.mark(sources[0]);
  clock.advance_ms(kSearchMarkLifetimeMs - 1);
  EXPECT_EQ(marks.marked_enabled(sources), Names{"a"});
  clock.advance_ms(1);
  EXPECT_EQ(marks.marked_enabled(sources), Names{});
  clock.set_ms(10'001);  // had the mark stayed in the map, it would count again
  EXPECT_EQ(marks.marked_enabled(sources), Names{}) << "the expired mark was removed";
}

TEST(SearchMarks, NamesEnabledMarkedSourcesInTheGivenOrder) {
  platform::TestClock clock(0);
  SearchMarks marks(clock);
  marks.mark(src("c"));
  marks.mark(src("a"));
  marks.mark(src("off"));
  marks.mark(src("fmt", true, SourceFormat::json));
  clock.advance_ms(1'000);
  marks.mark(src("a"));  // a refresh keeps one mark
  const std::vector<Source> given{src("a"), src("b"), src("off", false), src("c"), src("fmt", true, SourceFormat::xml)};
  // "b" was never marked, "off" is disabled in the given list though it was enabled when marked,
  // and "fmt" was marked as json but is asked for as xml. The order is that of the list, not of
  // the marking, where "c" came first.
  EXPECT_EQ(marks.marked_enabled(given), (Names{"a", "c"}));
  marks.clear();
  EXPECT_EQ(marks.marked_enabled(given), Names{});
}

}  // namespace
}  // namespace kq::cache
