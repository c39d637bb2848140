/*
 * Tests the JSON readers for class lists, detail pages and the status of a search reply. The
 * readers are lenient about single records, which are dropped when they do not fit, and strict
 * about the frame around them, where a wrong type, a duplicate member or trailing text fails the
 * whole reply. A reply can be read without error and still carry a refusal from the site, so
 * check_detail_reply judges the page that read_detail_page has returned. The last tests run whole
 * fixtures and pass the play fields on to parse_play_lines.
 */
#include "vod/reply/detail_reader.h"

#include <gtest/gtest.h>

#include "records/test_util.h"
#include "records/play_lines.h"

namespace kq::vod {
namespace {

using testing::json_of;

// Both ids are built as string Values because that is what the reader yields, even for numbers:
// type_id 1 must compare equal to "1".
VodClass cls(const char* id, const char* name, const char* pid) {
  return VodClass{json::Value(id), name, json::Value(pid)};
}

TEST(ClassReader, Replies) {
  // The parent is type_pid, or type_id_1 if the first is missing or empty, so "" and 5 give "5". A
  // class may also be an array of id, name and parent, but one of five members is dropped. An
  // error needs elements of which none can be read: [1,2] fails, while a null or missing class
  // member gives an empty list.
  const struct {
    const char* name;
    const char* body;
    std::vector<VodClass> classes;
    const char* error;
  } cases[] = {
      {"numbers become strings", R"({"class":[{"type_id":1,"type_name":"电影","type_pid":0}]})",
       {cls("1", "电影", "0")}, nullptr},
      {"second parent member", R"({"class":[{"type_id":2,"type_name":"a","type_id_1":5}]})", {cls("2", "a", "5")},
       nullptr},
      {"empty parent gives way", R"({"class":[{"type_id":2,"type_name":"a","type_pid":"","type_id_1":5}]})",
       {cls("2", "a", "5")}, nullptr},
      {"no parent at all", R"({"class":[{"type_id":2,"type_name":"a"}]})", {cls("2", "a", "")}, nullptr},
      {"empty ids and names stay", R"({"class":[{"type_id":"","type_name":""},["3","b","1"]]})",
       {cls("", "", ""), cls("3", "b", "1")}, nullptr},
      {"bad elements dropped", R"({"class":[{"type_id":1,"type_name":{}},7,[1,"x","0","9","extra"],{"type_id":4}]})",
       {cls("4", "", "")}, nullptr},
      {"class null", R"({"class":null})", {}, nullptr},
      {"no class member", R"({"list":[]})", {}, nullptr},
      {"reply as array", R"([[{"type_id":9,"type_name":"x"}]])", {cls("9", "x", "")}, nullptr},
      {"only numbers", R"({"class":[1,2]})", {}, "JSON 分类解析失败：没有可解析的记录"},
      {"class an object", R"({"class":{}})", {}, "JSON 分类解析失败：invalid type: map"},
      {"class twice", R"({"class":[],"class":[]})", {}, "JSON 分类解析失败：duplicate field"},
      {"reply array too long", R"([[],1])", {}, "JSON 分类解析失败：invalid length"},
      {"syntax", R"({"class":[)", {}, "JSON 分类解析失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<VodClass>> r = parse_class_list_json(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // The expected error is only a prefix, since the parser's own words and the position follow
      // it; the position must be there in every failing case.
      EXPECT_TRUE(r.message().starts_with(c.error)) << r.message();
      EXPECT_NE(r.message().find(" at line "), std::string::npos) << r.message();
    } else {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(*r, c.classes);
    }
  }
}

TEST(DetailReader, ListsAndFailures) {
  // In array form a record is read by position and may stop early: [6] is kept with only its id.
  // Fourteen members are accepted, but a fifteenth drops the record, so that case leaves just 6.
  // The id may be of any JSON kind and is null if missing, whereas an object as vod_name or an
  // array as vod_play_url drops the record.
  const struct {
    const char* name;
    const char* body;
    std::vector<const char*> ids;  // vod_id of each kept record, as compact JSON
    const char* error;
  } cases[] = {
      {"good and bad elements", R"({"list":[{"vod_id":1,"vod_name":"a"},{"vod_id":2,"vod_name":{"x":1}}]})", {"1"},
       nullptr},
      {"identifier of any kind", R"({"list":[{"vod_id":{"k":[1]}},{"vod_id":"s"},{"vod_name":"no id"}]})",
       {"{\"k\":[1]}", "\"s\"", "null"}, nullptr},
      {"array form of fourteen", R"({"list":[[5,"n","p","r","t","y","a","l","d","ac","c","f","u","9.1"]]})", {"5"},
       nullptr},
      {"array form of fifteen", R"({"list":[[5,"n","p","r","t","y","a","l","d","ac","c","f","u","9.1","x"],[6]]})",
       {"6"}, nullptr},
      {"list null", R"({"list":null,"code":1})", {}, nullptr},
      {"only bad", R"({"list":[5,{"vod_play_url":[]}]})", {}, "JSON 详情解析失败：没有可解析的记录"},
      {"list a string", R"({"list":"x"})", {}, "JSON 详情解析失败：invalid type"},
      {"top level number", R"(7)", {}, "JSON 详情解析失败：invalid type"},
      {"trailing", R"({"list":[]}{})", {}, "JSON 详情解析失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DetailPage> r = read_detail_page(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.message().starts_with(c.error)) << r.message();
      EXPECT_NE(r.message().find(" at line "), std::string::npos) << r.message();
      // A failed Result holds no page, so the checks below must not be reached for it.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    // Dropped records would shift the indexes, so the count is settled before the ids are compared
    // one by one.
    ASSERT_EQ(r->list.size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(r->list[i].vod_id, json_of(c.ids[i]));
  }
}

TEST(DetailReader, CheckOfAnEmptyReply) {
  const std::string long_msg(150, 'm');
  // The limit on a message is 120 characters, not bytes. This character takes three bytes in
  // UTF-8, so a cut after 120 bytes would leave 40 of them, while cjk_120 expects 120.
  const std::string cjk_msg = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "错";
    return s;
  }();
  const std::string cjk_120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "错";
    return s;
  }();
  // The codes 1, 200 and true, also as strings, mean success and silence the message; with no code
  // at all a message is still reported. Codes are compared as written, so 1.0 and " 1" are errors
  // and are shown in that form. `message` is used when `msg` is blank or not a string, and U+3000
  // counts as blank. A code is cut to 32 characters, so 40 times 'c' shows 32.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"list":[],"code":0,"msg":"  参数错误 "})", "接口提示：参数错误"},
      {R"({"list":[],"code":0})", "接口返回错误码：0"},
      {R"({"list":[],"code":"1","msg":"x"})", ""},
      {R"({"list":[],"code":200,"msg":"x"})", ""},
      {R"({"list":[],"code":true,"msg":"x"})", ""},
      {R"({"list":[],"code":"true"})", ""},
      {R"({"list":[]})", ""},
      {R"({"list":[],"code":null})", ""},
      {R"({"list":[],"code":1.0})", "接口返回错误码：1.0"},
      {R"({"list":[],"code":" 1"})", "接口返回错误码： 1"},
      {R"({"list":[],"code":1.0,"msg":"坏"})", "接口提示：坏"},
      {R"({"list":[],"msg":" \u3000 ","message":"备用"})", "接口提示：备用"},
      {R"({"list":[],"msg":5,"message":"备用"})", "接口提示：备用"},
      {R"({"list":[],"msg":"  ","code":false})", "接口返回错误码：false"},
      {R"({"list":[],"code":{"e":[1,2]}})", "接口返回错误码：{\"e\":[1,2]}"},
      {R"({"list":[],"code":")" + std::string(40, 'c') + R"("})", "接口返回错误码：" + std::string(32, 'c')},
      {R"({"list":[],"msg":")" + long_msg + R"("})", "接口提示：" + long_msg.substr(0, 120)},
      {R"({"list":[],"msg":")" + cjk_msg + R"("})", "接口提示：" + cjk_120},
      {R"({"list":[],"msg":"只有消息"})", "接口提示：只有消息"},
  };
  for (const auto& c : cases) {
    Result<DetailPage> page = read_detail_page(c.body);
    // Reading has to succeed in every case here, even for a refusal; the refusal shows only in the
    // text from check_detail_reply, which is empty when there is nothing to report.
    ASSERT_TRUE(page.ok()) << c.body << ": " << page.message();
    EXPECT_EQ(check_detail_reply(*page), c.error) << c.body;
  }
}

TEST(DetailReader, SearchStatus) {
  Result<SearchStatus> s = read_search_status(R"({"code":0,"msg":"暂不支持搜索","list":[]})");
  ASSERT_TRUE(s.ok());
  // The status fields are kept as raw JSON values, so a missing member can be told from an empty
  // string: it is null. A duplicate member or an array at the top level fails the read.
  EXPECT_EQ(s->msg, json::Value("暂不支持搜索"));
  EXPECT_TRUE(s->message.is_null());
  EXPECT_FALSE(read_search_status(R"({"msg":1,"msg":2})").ok());
  EXPECT_FALSE(read_search_status("[1,2,3]").ok());
}

TEST(DetailReader, DocumentedDetailReply) {
  const std::string body = testing::read_fixture("m10_doc_detail.json");
  Result<DetailPage> page = read_detail_page(body);
  ASSERT_TRUE(page.ok()) << page.message();
  ASSERT_EQ(page->list.size(), 1u);
  const Vod& v = page->list[0];
  EXPECT_EQ(v.vod_id, json::Value(21));
  // The page's text fields are compared as plain strings, the year included, while the id keeps
  // its JSON kind.
  EXPECT_EQ(v.vod_name, "情剑");
  EXPECT_EQ(v.vod_pic, "https://img1.doubanio.com/view/photo/s_ratio_poster/public/p2259384068.jpg");
  EXPECT_EQ(v.type_name, "动作片");
  EXPECT_EQ(v.vod_year, "2018");
  EXPECT_EQ(v.vod_area, "大陆");
  EXPECT_EQ(v.vod_lang, "国语");
  EXPECT_EQ(v.vod_director, "陈咏歌");
  EXPECT_TRUE(v.vod_actor.starts_with("谢霆锋,钟欣潼"));
  EXPECT_TRUE(v.vod_content.starts_with("<p style=\"margin: 5px 12px;"));
  EXPECT_NE(v.vod_content.find("&nbsp;</p>"), std::string::npos);  // kept as the site wrote it
  EXPECT_EQ(v.vod_play_from, "youku");
  EXPECT_EQ(v.vod_douban_score, "");
  // The line name and its episodes come from two separate fields and are joined only here; the '$'
  // between title and address is gone from the result.
  EXPECT_EQ(parse_play_lines(v.vod_play_from, v.vod_play_url),
            (std::vector<PlayLine>{{"youku", {{"正片", "http://v.youku.com/v_show/id_XMTM0NTczNDExMg==.html"}}}}));
  EXPECT_EQ(page->code, json::Value(1));
  EXPECT_EQ(page->msg, json::Value("数据列表"));
}

TEST(DetailReader, CapturedReplyWithEveryCharacterEscaped) {
  const std::string body = testing::read_fixture("okzy_detail_raw.json");
  Result<DetailPage> page = read_detail_page(body);
  ASSERT_TRUE(page.ok()) << page.message();
  ASSERT_EQ(page->list.size(), 1u);
  const Vod& v = page->list[0];
  EXPECT_EQ(v.vod_id, json::Value(47917));
  EXPECT_EQ(v.vod_name, "你好再见妈妈");
  EXPECT_EQ(v.vod_remarks, "更新至09集");
  EXPECT_EQ(v.vod_area, "韩国");
  EXPECT_EQ(v.vod_lang, "韩语");
  EXPECT_EQ(v.vod_year, "2020");
  EXPECT_EQ(v.vod_director, "柳济元");
  EXPECT_EQ(v.vod_douban_score, "0.0");
  EXPECT_EQ(v.vod_pic, "https://images.cnblogsc.com/pic/upload/vod/2020-02/1582398235.jpg");
  EXPECT_EQ(v.vod_play_from, "kuyun$$$ckm3u8");
  const std::vector<PlayLine> lines = parse_play_lines(v.vod_play_from, v.vod_play_url);
  // Both counts are settled before lines and episodes are indexed. The two names in vod_play_from
  // are split at "$$$" and matched by position with the groups of vod_play_url.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "kuyun");
  EXPECT_EQ(lines[1].name, "ckm3u8");
  ASSERT_EQ(lines[0].episodes.size(), 9u);
  ASSERT_EQ(lines[1].episodes.size(), 9u);
  // The two lines hold different sorts of address, share pages in the first and playlists in the
  // second, so these checks would notice if names and groups were swapped.
  for (const Episode& e : lines[0].episodes) EXPECT_NE(e.url.find("/share/"), std::string::npos) << e.url;
  for (const Episode& e : lines[1].episodes) EXPECT_TRUE(e.url.ends_with("/index.m3u8")) << e.url;
  EXPECT_EQ(lines[0].episodes[0],
            (Episode{"第01集", "https://youku.cdn1-okzy.com/share/1d033f2517f2915cbb88cf0a4ceb2611"}));
  // Index 8 is the ninth episode, which shows that the order of the reply is kept to the end.
  EXPECT_EQ(lines[1].episodes[8].title, "第09集");
  EXPECT_EQ(v.type_name, "韩国剧");
}

}  // namespace
}  // namespace kq::vod
