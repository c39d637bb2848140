/*
 * Checks how a text of line names and a text of play lists are combined into PlayLine records. In
 * both texts "$$$" separates the lines; within a list "#" separates episodes and "$" separates a
 * title from its address. Small cases cover the rules one at a time, and a captured text then
 * shows them working together on longer lists.
 */
#include "records/play_lines.h"

#include <gtest/gtest.h>

#include "records/test_util.h"

namespace kq::vod {
namespace {

TEST(PlayLines, NumberingNamingAndAddresses) {
  const struct {
    const char* name;
    std::string from;
    std::string url;
    std::vector<PlayLine> lines;
  } cases[] = {
      {"two named lines", "A$$$B", "e1$http://a/1#e2$http://a/2$$$f1$https://b/1",
       {{"A", {{"e1", "http://a/1"}, {"e2", "http://a/2"}}}, {"B", {{"f1", "https://b/1"}}}}},
      {"more lists than names", "A", "http://a/1$$$http://b/1$$$http://c/1",
       {{"A", {{"第1集", "http://a/1"}}}, {"线路 2", {{"第1集", "http://b/1"}}}, {"线路 3", {{"第1集", "http://c/1"}}}}},
      {"more names than lists", "A$$$B$$$C", "x$http://a/1", {{"A", {{"x", "http://a/1"}}}}},
      {"dropped pieces do not count", "L", "t$http://a/1#u$ftp://a/2#https://a/3",
       {{"L", {{"t", "http://a/1"}, {"第2集", "https://a/3"}}}}},
      {"blank title and padded address", " L ", "  $  http://a/1  #\t$\thttp://a/2\n",
       {{"L", {{"第1集", "http://a/1"}, {"第2集", "http://a/2"}}}}},
      {"not absolute addresses", "L", "a$/path/1.m3u8#b$example.com/1#c$magnet:?xt=1#d$http://#e$https://h/ok",
       {{"L", {{"e", "https://h/ok"}}}}},
      {"upper-case scheme passes, text kept", "L", "a$HTTP://Example.COM/A b", {{"L", {{"a", "HTTP://Example.COM/A b"}}}}},
      {"player flag after the address", "L", "第01集$https://v.x.com/1/index.m3u8$lzm3u8#$http://a/2$",
       {{"L", {{"第01集", "https://v.x.com/1/index.m3u8"}, {"第2集", "http://a/2"}}}}},
      {"empty first list keeps numbering", "A$$$", "x$ftp://a$$$http://b/1", {{"线路 2", {{"第1集", "http://b/1"}}}}},
      {"blank name is numbered", "A$$$ \u3000 ", "http://a$$$http://b", {{"A", {{"第1集", "http://a"}}}, {"线路 2", {{"第1集", "http://b"}}}}},
      {"both empty", "", "", {}},
      {"only separators", "$$$", "$$$#$$$##", {}},
      {"title with dollar only", "L", "$", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_play_lines(c.from, c.url), c.lines) << c.name;
}

TEST(PlayLines, ThreePartEpisodesAsFound) {
  std::string text = testing::read_fixture("lz_play_url_as_found.txt");
  // The leading "$$" and the "$$$$$" between the two lists are the capture's own joining of two
  // dd texts; mend those to the reply form, keep every episode as found.
  ASSERT_TRUE(text.starts_with("$$"));
  text.erase(0, 2);
  const std::size_t join = text.find("$$$$$");
  // Stops the test here, since replace throws when given npos as its position.
  ASSERT_NE(join, std::string::npos);
  text.replace(join, 5, "$$$");
  const std::vector<PlayLine> lines = parse_play_lines("liangzi$$$lzm3u8", text);
  // An assertion that ends the test, because the indexing below needs both lines to exist.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "liangzi");
  EXPECT_EQ(lines[1].name, "lzm3u8");
  ASSERT_EQ(lines[0].episodes.size(), 8u);
  ASSERT_EQ(lines[1].episodes.size(), 8u);
  EXPECT_EQ(lines[0].episodes[0],
            (Episode{"第01集", "https://v.cdnlz9.com/share/6d94f9a8ea3ab919370c4bbd22ce9956"}));
  EXPECT_EQ(lines[1].episodes[0], (Episode{"第01集", "https://v.cdnlz9.com/20231027/19695_aad860f6/index.m3u8"}));
  EXPECT_EQ(lines[1].episodes[7], (Episode{"第08集", "https://v.cdnlz9.com/20231027/19702_ae9bc280/index.m3u8"}));
  // The address must end at the file name. One that still carried a player flag, as in
  // index.m3u8$lzm3u8, would fail.
  for (const Episode& e : lines[1].episodes) EXPECT_TRUE(e.url.ends_with("/index.m3u8")) << e.url;
}

}  // namespace
}  // namespace kq::vod
