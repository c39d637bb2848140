/*
 * Tests the parsers that take a ReplyKind and read a body as XML or as JSON by that kind alone:
 * video lists, class lists and detail items. Where both kinds can carry the same data, the tests
 * expect equal records from them. They also fix where the kinds differ, above all in what counts
 * as a failure and what is merely an empty result.
 */
#include "vod/reply/by_kind.h"

#include <gtest/gtest.h>

#include "records/test_util.h"

namespace kq::vod {
namespace {

using testing::read_fixture;

// The list parser and the detail parser must both give this text for XML that has no list node.
constexpr const char* kNotCatalogue = "响应不是 macCMS XML（缺少 <list> 节点）";

TEST(RepliesOfEitherKind, VideoLists) {
  // Only B is expected. A has a blocked type, the second video has an empty id, and C passes both
  // checks but is left out because the call asks for 1 item. The skipped videos do not use up that
  // 1, or B would be missing too.
  const std::string xml =
      "<list recordcount=\"7\" pagecount=\"2\"><video><id>1</id><name>A</name><type>广告</type></video>"
      "<video><id></id><name>no id</name></video>"
      "<video><id>2</id><name>B</name><type>剧</type><note>HD</note><pic>p</pic><year>2001</year></video>"
      "<video><id>3</id><name>C</name></video></list>";
  const BlockedClass blocked = [](std::string_view n) { return n.find("广告") != std::string_view::npos; };
  Result<ListPage> page = parse_video_list("x", xml, ReplyKind::xml, 1, blocked);
  ASSERT_TRUE(page.ok());
  // The fields are id, name, picture, remarks, class name, year and source name; the last comes
  // from the first argument of the call, not from the body.
  EXPECT_EQ(page->items, (std::vector<VodView>{{"2", "B", "p", "HD", "剧", "2001", "x"}}));
  // The total and the page count come from the attributes of the list node, so they stay 7 and 2
  // although one item is kept.
  EXPECT_EQ(page->total, 7u);
  EXPECT_EQ(page->pagecount, 2u);
  Result<ListPage> fails = parse_video_list("x", "<html></html>", ReplyKind::xml);
  ASSERT_FALSE(fails.ok());
  EXPECT_EQ(fails.message(), kNotCatalogue);
  Result<ListPage> json = parse_video_list("x", R"({"list":[{"vod_id":5}]})", ReplyKind::json);
  ASSERT_TRUE(json.ok());
  ASSERT_EQ(json->items.size(), 1u);
  // A list item's id is text even when the site sends the number 5.
  EXPECT_EQ(json->items[0].id, "5");
  // The kind decides, not the look of the body.
  EXPECT_FALSE(parse_video_list("x", R"({"list":[{"vod_id":5}]})", ReplyKind::xml).ok());
  EXPECT_FALSE(parse_video_list("x", xml, ReplyKind::json).ok());
}

TEST(RepliesOfEitherKind, DocumentedXmlListReply) {
  Result<ListPage> page = parse_video_list("m8", read_fixture("m8_doc_list.xml"), ReplyKind::xml);
  ASSERT_TRUE(page.ok()) << page.message();
  EXPECT_EQ(page->items, (std::vector<VodView>{{"493", "测试", "", "", "子类1", "", "m8"}}));
  EXPECT_EQ(page->total, 449u);
  EXPECT_EQ(page->pagecount, 23u);
}

TEST(RepliesOfEitherKind, ClassLists) {
  // Both kinds must give exactly these values: ids are string Values even if JSON sends numbers,
  // and a missing parent becomes "" and stays distinct from a parent of "0".
  const std::vector<VodClass> two{{json::Value("1"), "A", json::Value("0")}, {json::Value("2"), "B", json::Value("")}};
  const struct {
    const char* name;
    std::string body;
    ReplyKind kind;
    bool fails;
    std::vector<VodClass> classes;
  } cases[] = {
      {"xml", R"(<class><ty id="1" type_pid="0">A</ty><ty id="2">B</ty></class>)", ReplyKind::xml, false, two},
      {"xml never fails", "not xml at all", ReplyKind::xml, false, {}},
      {"json", R"({"class":[{"type_id":1,"type_name":"A","type_pid":0},{"type_id":"2","type_name":"B"}]})",
       ReplyKind::json, false, two},
      {"json that does not parse", "<class/>", ReplyKind::json, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<VodClass>> r = parse_class_list(c.body, c.kind);
    ASSERT_EQ(r.ok(), !c.fails);
    if (r) EXPECT_EQ(*r, c.classes);
  }
}

TEST(RepliesOfEitherKind, DetailItems) {
  Result<std::vector<Vod>> xml = parse_detail_items(read_fixture("m8_doc_detail.xml"), ReplyKind::xml);
  ASSERT_TRUE(xml.ok()) << xml.message();
  ASSERT_EQ(xml->size(), 1u);
  EXPECT_EQ((*xml)[0].vod_id, json::Value("493"));
  EXPECT_EQ((*xml)[0].vod_play_url, "第1集$http://localhost/1.mp4|");

  Result<std::vector<Vod>> json = parse_detail_items(R"({"list":[{"vod_id":7,"vod_name":"N"}]})", ReplyKind::json);
  ASSERT_TRUE(json.ok()) << json.message();
  ASSERT_EQ(json->size(), 1u);
  // Unlike a list item's id, a detail id keeps the kind it had in the reply: the number 7 stays a
  // number, while the XML id above is text.
  EXPECT_EQ((*json)[0].vod_id, json::Value(7));
  EXPECT_EQ((*json)[0].vod_name, "N");

  // An empty JSON list counts as a failure when the site reports one. A message is preferred to
  // the code, so code 0 with a message shows the message and 403 without one shows the code; with
  // code 1 the message is ignored. In XML an empty list node is a plain empty result, and only a
  // missing one fails.
  const struct {
    const char* name;
    std::string body;
    ReplyKind kind;
    std::string failure;  // empty: an empty list without failure
  } empty[] = {
      {"json site message", R"({"code":0,"msg":"维护中","list":[]})", ReplyKind::json, "接口提示：维护中"},
      {"json error code", R"({"code":403,"list":[]})", ReplyKind::json, "接口返回错误码：403"},
      {"json success code", R"({"code":1,"msg":"数据列表","list":[]})", ReplyKind::json, ""},
      {"xml list without videos", "<rss><list></list></rss>", ReplyKind::xml, ""},
      {"xml that is no catalogue", "<html></html>", ReplyKind::xml, kNotCatalogue},
  };
  for (const auto& c : empty) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Vod>> r = parse_detail_items(c.body, c.kind);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.failure);
    }
  }
}

}  // namespace
}  // namespace kq::vod
