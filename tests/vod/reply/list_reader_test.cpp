/*
 * Runs the two list readers, fast and lenient, over JSON replies and checks that they agree
 * wherever both succeed. The case table states for each body whether the fast pass takes it and
 * what should come out. Failing bodies then go through parse_json_video_list, whose message is
 * checked. The later tests use the same entry point for what happens after reading: the item
 * limit, the class filter and the source name set on each item.
 */
#include "vod/reply/list_reader.h"

#include <gtest/gtest.h>

#include "records/test_util.h"

namespace kq::vod {
namespace {

std::vector<std::string> ids_of(const std::vector<RawCard>& cards) {
  std::vector<std::string> ids;
  for (const RawCard& c : cards) ids.push_back(c.id);
  return ids;
}

std::vector<std::string> ids_of(const std::vector<VodView>& views) {
  std::vector<std::string> ids;
  for (const VodView& v : views) ids.push_back(v.id);
  return ids;
}

// std::tie holds references, so a temporary card must live as long as the comparison. Inside a
// single EXPECT_EQ it does.
auto as_tuple(const RawCard& c) { return std::tie(c.id, c.name, c.pic, c.remarks, c.type_name, c.year); }

struct ListCase {
  const char* name;
  std::string body;
  // False covers two situations: replies that the lenient pass still rescues, and replies that
  // fail in both passes.
  bool fast_accepts;
  // When the reader succeeds: the kept card ids (empty ids included), total and pagecount.
  std::vector<std::string> ids;
  // Zero also stands for counts that are absent or unreadable, so "total":-5 and "pagecount":3.0
  // leave both defaults in place.
  std::uint64_t total = 0;
  std::uint64_t pagecount = 0;
  // Null means that one of the two passes must succeed.
  const char* error = nullptr;  // the reader's failure text begins with this
};

// A bad card costs only itself, while a bad list costs the whole reply. A card with vod_id twice
// is dropped and its neighbour "3" is kept, but a second `list` member fails everything. An empty
// list succeeds, whereas [1,2] fails because not one element gives a card. A null list counts as
// empty in the lenient pass and still delivers its total of 9.
std::vector<ListCase> list_cases() {
  // The array form of a reply is list, total, pagecount, so [[...],5,1] gives 5 and 1, and a
  // fourth element is an error. A card array may have six elements; the card with seven is
  // dropped. An id of an unusable kind (null, true, array, object) becomes an empty id without
  // refusing the card, whereas an object as vod_name makes the fast pass refuse and the lenient
  // pass drop that card.
  return {
      {"one card, counts as string and number",
       R"({"list":[{"vod_id":1,"vod_name":"A","type_name":"电影"}],"total":"12","pagecount":2})", true, {"1"}, 12, 2},
      {"array forms of reply and card", R"([[["7","N","P","R","T","2020"]],5,1])", true, {"7"}, 5, 1},
      {"card array of six plus one", R"({"list":[[1,"a","b","c","d","e"],[2,"a","b","c","d","e","f"]]})", false,
       {"1"}},
      {"object name in second card", R"({"list":[{"vod_id":1},{"vod_id":2,"vod_name":{"x":1}},{"vod_id":3}]})",
       false, {"1", "3"}},
      {"array remark in a card", R"({"list":[{"vod_id":1,"vod_remarks":[1]},{"vod_id":"b"}],"total":1})", false,
       {"b"}, 1},
      {"card member twice", R"({"list":[{"vod_id":1,"vod_id":2},{"vod_id":3}]})", false, {"3"}},
      {"card that is a number", R"({"list":[5,{"vod_id":"x"}]})", false, {"x"}},
      {"list null", R"({"list":null,"total":9})", false, {}, 9},
      {"no list member", R"({"total":3,"pagecount":"1","other":[{"deep":[[]]}]})", true, {}, 3, 1},
      {"empty list", R"({"list":[]})", true, {}},
      {"list that is an object", R"({"list":{"vod_id":1}})", false, {}, 0, 0, "解析错误: invalid type: map"},
      {"list of numbers only", R"({"list":[1,2]})", false, {}, 0, 0, "解析错误: 没有可解析的记录"},
      {"list named twice", R"({"list":[],"list":[]})", false, {}, 0, 0, "解析错误: duplicate field `list`"},
      {"trailing text", R"({"list":[]} x)", false, {}, 0, 0, "解析错误: "},
      {"syntax error", R"({"list":[{"vod_id":1,}]})", false, {}, 0, 0, "解析错误: "},
      {"top level is a string", R"("list")", false, {}, 0, 0, "解析错误: invalid type"},
      {"four-element reply array", R"([[],1,2,3])", false, {}, 0, 0, "解析错误: invalid length 4"},
      {"identifier kinds", R"({"list":[{"vod_id":null},{"vod_id":""},{"vod_id":true},{"vod_id":[1]},)"
                           R"({"vod_id":{"a":1}},{"vod_id":0},{"vod_id":2024.0}]})",
       true, {"", "", "", "", "", "0", "2024.0"}},
      {"counts that are not counts", R"({"list":[],"total":-5,"pagecount":3.0})", true, {}},
      {"counts of other kinds", R"({"list":[],"total":true,"pagecount":{"a":1}})", true, {}},
      {"white space around", " \n\t{\"list\":[]}\r\n ", true, {}},
      {"escaped keys and texts", R"({"l\u0069st":[{"vod_\u0069d":"\u4e2d\/1","vod_name":"a\"b"}]})", true,
       {"中/1"}},
      {"lone surrogate escape", R"({"list":[{"vod_id":"\ud800"}]})", false, {}, 0, 0, "解析错误: "},
      {"invalid UTF-8 in a skipped member", "{\"x\":\"\xC3\x28\",\"list\":[]}", false, {}, 0, 0, "解析错误: "},
      {"number out of range", R"({"list":[{"vod_id":1e400}]})", false, {}, 0, 0, "解析错误: "},
      {"leading zero", R"({"list":[{"vod_id":01}]})", false, {}, 0, 0, "解析错误: "},
  };
}

TEST(ListReader, FastAndLenientPasses) {
  for (const ListCase& c : list_cases()) {
    SCOPED_TRACE(c.name);
    Result<RawList> fast = read_list_fast(c.body);
    EXPECT_EQ(fast.ok(), c.fast_accepts);
    Result<RawList> lenient = read_list_lenient(c.body);
    // Sizes are asserted first because the loop indexes both vectors with the same i.
    if (fast && lenient) {
      // What the fast pass accepts, the lenient pass reads the same.
      ASSERT_EQ(fast->cards.size(), lenient->cards.size());
      for (std::size_t i = 0; i < fast->cards.size(); ++i)
        EXPECT_EQ(as_tuple(fast->cards[i]), as_tuple(lenient->cards[i]));
      EXPECT_EQ(fast->total, lenient->total);
      EXPECT_EQ(fast->pagecount, lenient->pagecount);
    }
    // Checking the lenient pass by itself shows that the failure is final, since it is the more
    // forgiving of the two. The public function must then report it with the expected beginning
    // and a position.
    if (c.error) {
      EXPECT_FALSE(lenient.ok());
      Result<ListPage> page = parse_json_video_list("s", c.body);
      ASSERT_FALSE(page.ok());
      EXPECT_TRUE(page.message().starts_with(c.error)) << page.message();
      EXPECT_NE(page.message().find(" at line "), std::string::npos) << page.message();
      continue;
    }
    // The lenient result counts only where the fast pass refused. Both operands are lvalues of one
    // type, so the reference binds without a copy.
    const Result<RawList>& used = fast ? fast : lenient;
    ASSERT_TRUE(used.ok()) << used.message();
    EXPECT_EQ(ids_of(used->cards), c.ids);
    EXPECT_EQ(used->total, c.total);
    EXPECT_EQ(used->pagecount, c.pagecount);
  }
}

TEST(ListReader, CardTextsFollowTheCardRule) {
  // The same number is written differently by field: 2024.0 stays "2024.0" as an id but becomes
  // "2024" as a name, and 1e16 as a year is spelled out in full digits. Null and true give empty
  // text, and the spaces around the type name are kept.
  const std::string body =
      R"({"list":[{"vod_id":2024.0,"vod_name":2024.0,"vod_pic":null,"vod_remarks":true,"type_name":" 剧 ",)"
      R"("vod_year":1e16}]})";
  for (bool fast : {true, false}) {
    Result<RawList> r = fast ? read_list_fast(body) : read_list_lenient(body);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->cards.size(), 1u);
    EXPECT_EQ(as_tuple(r->cards[0]),
              as_tuple(RawCard{"2024.0", "2024", "", "", " 剧 ", "10000000000000000"}));
  }
}

TEST(ListReader, NestingLimit) {
  // 127 levels in all are read; 128 are refused by both passes.
  auto nested = [](std::size_t levels) {
    // {"x": [[...]] , "list":[]} with `levels` counting the outer object.
    return "{\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + ",\"list\":[]}";
  };
  // nested(127) is the object plus 126 arrays. The empty `list` beside them reaches only level 2,
  // so the arrays alone decide the depth.
  EXPECT_TRUE(read_list_fast(nested(127)).ok());
  EXPECT_TRUE(parse_json_video_list("s", nested(127)).ok());
  EXPECT_FALSE(read_list_fast(nested(128)).ok());
  EXPECT_FALSE(parse_json_video_list("s", nested(128)).ok());
}

TEST(ListReader, SelectionDropsEmptyIdsAndBlockedClassesBeforeCounting) {
  // With a limit of 1 the expected id is "2": the card without an id and the blocked card 1 must
  // not use up the limit. Counting them first would give an empty page. The empty id is dropped
  // even when no filter is given.
  const std::string body =
      R"({"list":[{"vod_id":"","type_name":"电影"},{"vod_id":1,"type_name":"电影广告"},)"
      R"({"vod_id":2,"type_name":"电影"},{"vod_id":3,"type_name":"剧"},{"vod_id":4,"type_name":"预告片"}]})";
  // Matches part of the name, so "电影广告" is blocked while "电影" passes.
  const BlockedClass blocked = [](std::string_view name) {
    return name.find("广告") != std::string_view::npos || name.find("预告") != std::string_view::npos;
  };
  const struct {
    std::size_t max;
    bool filter;
    std::vector<std::string> ids;
  } cases[] = {{1, true, {"2"}}, {2, true, {"2", "3"}}, {kNoLimit, true, {"2", "3"}},
               {kNoLimit, false, {"1", "2", "3", "4"}}, {0, false, {}}};
  for (const auto& c : cases) {
    // A default-constructed BlockedClass switches filtering off, and a limit of 0 is a successful,
    // empty page.
    Result<ListPage> page = parse_json_video_list("源A", body, c.max, c.filter ? blocked : BlockedClass());
    ASSERT_TRUE(page.ok()) << page.message();
    EXPECT_EQ(ids_of(page->items), c.ids) << c.max;
    for (const VodView& v : page->items) EXPECT_EQ(v.source, "源A");
  }
}

TEST(ListReader, MixedCardsGiveTheGoodOnesWithTheirTexts) {
  const std::string body =
      R"({"code":1,"list":[{"vod_id":10,"vod_name":"好","vod_pic":"http://p/1.jpg","vod_remarks":"HD",)"
      R"("type_name":"动作片","vod_year":"2018"},{"vod_id":11,"vod_name":["坏"]},)"
      R"(["12","数组卡"],{"vod_id":13,"vod_year":2019.0}],"total":"3","pagecount":" 1 "})";
  Result<ListPage> page = parse_json_video_list("src", body);
  ASSERT_TRUE(page.ok()) << page.message();
  // Card 11 is missing because its name is an array. The two-element array card fills id and name
  // and leaves the other texts empty.
  const std::vector<VodView> expected = {{"10", "好", "http://p/1.jpg", "HD", "动作片", "2018", "src"},
                                         {"12", "数组卡", "", "", "", "", "src"},
                                         {"13", "", "", "", "", "2019", "src"}};
  EXPECT_EQ(page->items, expected);
  // The total is the one stated in the reply, not a recount; that three cards also survive is a
  // coincidence of this data. The pagecount " 1 " is read despite its spaces.
  EXPECT_EQ(page->total, 3u);
  EXPECT_EQ(page->pagecount, 1u);
}

TEST(ListReader, DocumentedListReply) {
  const std::string body = testing::read_fixture("m10_doc_list.json");
  ASSERT_TRUE(read_list_fast(body).ok());  // a string `limit` is simply skipped
  Result<ListPage> page = parse_json_video_list("m10", body);
  ASSERT_TRUE(page.ok()) << page.message();
  EXPECT_EQ(page->total, 15u);
  EXPECT_EQ(page->pagecount, 1u);
  // Asserted rather than expected, because fixed positions are indexed below.
  ASSERT_EQ(page->items.size(), 15u);
  EXPECT_EQ(page->items[0], (VodView{"21", "情剑", "", "超清", "动作片", "", "m10"}));
  EXPECT_EQ(page->items[5].name, "飘香剑雨");
  EXPECT_EQ(page->items[5].remarks, "全36集");
  EXPECT_EQ(page->items[5].type_name, "爱情片");
  for (const VodView& v : page->items) EXPECT_TRUE(v.pic.empty());
  Result<ListPage> first = parse_json_video_list("m10", body, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].id, "21");
}

}  // namespace
}  // namespace kq::vod
