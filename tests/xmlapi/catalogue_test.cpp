/*
 * Checks how XML replies become video items, counts, play lines and classes. Videos and classes
 * are read from the same body by two independent calls, and only the video call can report an
 * error. A parsed item can go on through to_vod, and its joined play texts are then split again by
 * vod::parse_play_lines, which the detail test follows from end to end. Broken markup mostly
 * shortens the result instead of failing it.
 */
#include "xmlapi/catalogue.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_read.h"
#include "records/play_lines.h"

namespace kq::xmlapi {
namespace {

// A failed read is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The test goes on with an empty body, so the recorded failure is what keeps a check for an
// empty result from passing unnoticed.
std::string read_fixture(const std::string& name) {
  Result<std::string> r =
      platform::read_whole_file(std::filesystem::path(KQ_FIXTURES_DIR) / "maccms" / name, 1 << 20);
  EXPECT_TRUE(r.ok()) << name;
  return r ? *r : std::string();
}

std::vector<std::string> ids_of(const std::vector<XmlVideo>& items) {
  std::vector<std::string> ids;
  for (const XmlVideo& v : items) ids.push_back(v.id);
  return ids;
}

// Compared in full, so a change of wording in the parser has to be made here too.
constexpr const char* kNotCatalogue = "响应不是 macCMS XML（缺少 <list> 节点）";

TEST(XmlCatalogue, VideoLists) {
  // Only a text with neither a list nor a video is an error: videos without a list are read, and
  // even "<listing>" is enough to succeed with no items. A video lacking its end tag stops the
  // scan but keeps the earlier ones, here "1".
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> ids;
    // Each count falls back to 0 by itself: "+3" and " 4 " are read while "x1" gives 0. An
    // unquoted value is different, because it ends the attribute scan, so page=2 also hides the
    // pagecount and recordcount after it.
    std::uint64_t recordcount = 0, pagecount = 0;
    // Narrower than the other counts: 4294967296 is one more than 32 bits hold and gives 0, while
    // the largest 64-bit recordcount is still read.
    std::uint32_t page = 0;
    bool fails = false;
  } cases[] = {
      {"self-closing videos", "<list><video/><video /></list>", {}},
      {"names that only begin with video", "<list><videos><id>1</id></videos><videolist><id>2</id></videolist></list>",
       {}},
      {"video start tag forms", "<video>\n<id>1</id></video><video\tx='y'><id>2</id></video><video\n><id>3</id></video>",
       {"1", "2", "3"}},
      {"counts", R"(<list page="2" pagecount='10' recordcount = "200"></list>)", {}, 200, 10, 2},
      {"unquoted page hides later counts", R"(<list page=2 pagecount='10' recordcount="5"></list>)", {}, 0, 0, 0},
      {"counts with plus, space and junk", R"(<list page="+3" pagecount=" 4 " recordcount="x1"></list>)", {}, 0, 4, 3},
      {"page beyond 32 bits", R"(<list page="4294967296" recordcount="18446744073709551615"></list>)", {},
       18446744073709551615ull, 0, 0},
      {"no end tag ends the scan", "<list><video><id>1</id></video><video><id>2</id></list>", {"1"}},
      {"videos without a list", "<rss><video><id>9</id></video></rss>", {"9"}},
      {"neither list nor video", "<rss><item>1</item></rss>", {}, 0, 0, 0, true},
      {"list only as text", "<rss>see <listing></rss>", {}},
      {"empty body", "", {}, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<XmlList> r = parse_xml_video_list(c.body);
    // A failed result holds no list, so the row ends here before the items are read.
    if (c.fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), kNotCatalogue);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(ids_of(r->items), c.ids);
    EXPECT_EQ(r->recordcount, c.recordcount);
    EXPECT_EQ(r->pagecount, c.pagecount);
    EXPECT_EQ(r->page, c.page);
  }
}

TEST(XmlCatalogue, PlayLinesOfAVideo) {
  // Names and contents are two parallel texts joined by "$$$", so the first name belongs to the
  // first content. A line without a usable flag gets the default name instead of an empty one, and
  // a self-closing dd adds to neither text, which keeps the two aligned.
  const struct {
    const char* name;
    std::string dl;
    std::string from, url;
  } cases[] = {
      {"flags", R"(<dd flag="A">a$http://a/1</dd><dd flag='B'> b$http://b/1 </dd>)", "A$$$B",
       "a$http://a/1$$$b$http://b/1"},
      {"missing or empty flag", R"(<dd>x</dd><dd flag="">y</dd><dd from="qvod">z</dd>)",
       "默认线路$$$默认线路$$$默认线路", "x$$$y$$$z"},
      {"cdata content", R"(<dd flag="m3u8"><![CDATA[第1集$http://h/1.m3u8#第2集$http://h/2.m3u8]]></dd>)", "m3u8",
       "第1集$http://h/1.m3u8#第2集$http://h/2.m3u8"},
      {"missing end tag keeps earlier lines", R"(<dd flag="A">a</dd><dd flag="B">b)", "A", "a"},
      {"self-closing dd skipped", R"(<dd flag="A"/><dd flag="B">b</dd>)", "B", "b"},
      {"entities decoded", R"(<dd flag="A">a$http://h/?x=1&amp;y=2</dd>)", "A", "a$http://h/?x=1&y=2"},
      {"no dd", "<dl></dl>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The enclosing tags are closed properly for every row, so a dd without an end tag cuts short
    // only the play lines and the video itself is still found.
    Result<XmlList> r = parse_xml_video_list("<list><video><id>1</id><dl>" + c.dl + "</dl></video></list>");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].play_from, c.from);
    EXPECT_EQ(r->items[0].play_url, c.url);
  }
}

TEST(XmlCatalogue, Classes) {
  // The parent is pid when it is not empty, otherwise type_pid, otherwise an empty string: pid=""
  // with type_pid="0" gives "0", and pid="1" with type_pid="9" gives "1". Without a class element
  // the whole text is searched, but a self-closing one is an empty region and hides the ty after
  // it. Names are judged once trimmed and decoded, so " " is dropped and "&amp;" is kept as "&".
  const struct {
    const char* name;
    std::string body;
    std::vector<vod::VodClass> classes;
  } cases[] = {
      {"parent members", R"(<class><ty id="1" pid="" type_pid="0">A</ty><ty id="2">B</ty><ty id="3" pid="1" type_pid="9">C</ty></class>)",
       {{json::Value("1"), "A", json::Value("0")}, {json::Value("2"), "B", json::Value("")},
        {json::Value("3"), "C", json::Value("1")}}},
      {"dropped without id or name", R"(<class><ty>A</ty><ty id="">B</ty><ty id="3"> </ty><ty id="4">&amp;</ty></class>)",
       {{json::Value("4"), "&", json::Value("")}}},
      {"no class element: whole text", R"(<rss><ty id="5">E</ty></rss>)", {{json::Value("5"), "E", json::Value("")}}},
      {"self-closing class: none", R"(<class/><ty id="5">E</ty>)", {}},
      {"only the class region", R"(<ty id="0">out</ty><class><ty id="6">in</ty></class>)",
       {{json::Value("6"), "in", json::Value("")}}},
      {"missing end tag stops", R"(<class><ty id="1">A</ty><ty id="2">B</class>)", {{json::Value("1"), "A", json::Value("")}}},
      {"no ty at all", "<rss></rss>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no error to test: a body without classes gives an empty vector.
    EXPECT_EQ(parse_xml_class_list(c.body), c.classes);
  }
}

TEST(XmlCatalogue, DocumentedListReply) {
  const std::string body = read_fixture("m8_doc_list.xml");
  Result<XmlList> list = parse_xml_video_list(body);
  ASSERT_TRUE(list.ok()) << list.message();
  EXPECT_EQ(list->page, 1u);
  EXPECT_EQ(list->pagecount, 23u);
  EXPECT_EQ(list->recordcount, 449u);
  ASSERT_EQ(list->items.size(), 1u);
  const XmlVideo& v = list->items[0];
  EXPECT_EQ(v.id, "493");
  EXPECT_EQ(v.name, "测试");
  EXPECT_EQ(v.type, "子类1");
  EXPECT_EQ(v.note, "");
  EXPECT_EQ(v.play_from, "");
  const std::vector<vod::VodClass> classes = parse_xml_class_list(body);
  // Asserted because the first and the fifteenth class are indexed next.
  ASSERT_EQ(classes.size(), 15u);
  EXPECT_EQ(classes[0], (vod::VodClass{json::Value("1"), "分类1", json::Value("")}));
  EXPECT_EQ(classes[14], (vod::VodClass{json::Value("15"), "子类11", json::Value("")}));
}

TEST(XmlCatalogue, DocumentedDetailReply) {
  Result<XmlList> list = parse_xml_video_list(read_fixture("m8_doc_detail.xml"));
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->items.size(), 1u);
  const vod::Vod v = to_vod(list->items[0]);
  const vod::Vod expected{json::Value("493"),
                          "测试1",
                          "http://localhost/uploads/20091130205750222.JPG",
                          "",
                          "恐怖片",  // the first of the two type elements
                          "2012",
                          "欧美",
                          "英语",
                          "Ryan Schifrin",
                          "",
                          "<p>简单介绍。 <br /></p>",
                          "默认线路",  // the line is named by `from`, which is not read
                          "第1集$http://localhost/1.mp4|",
                          ""};
  EXPECT_EQ(v, expected);
  // The stored texts must split back into one line with one episode. The "|" at the end of the
  // address is passed through, not taken as a separator.
  EXPECT_EQ(vod::parse_play_lines(v.vod_play_from, v.vod_play_url),
            (std::vector<vod::PlayLine>{{"默认线路", {{"第1集", "http://localhost/1.mp4|"}}}}));
  EXPECT_TRUE(parse_xml_class_list(read_fixture("m8_doc_detail.xml")).empty());
}

}  // namespace
}  // namespace kq::xmlapi
