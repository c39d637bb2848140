/*
 * Checks the JSON written for catalogue records, and the rules for the identifier and parent
 * values inside them. Values are parsed from JSON text with json_of, put into records and written
 * out again. Most comparisons are against exact text, so the order of keys, the escaping and the
 * lack of spaces all count.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include "json/write.h"
#include "records/test_util.h"

namespace kq::vod {
namespace {

using testing::json_of;

TEST(Records, SerializeVodViews) {
  EXPECT_EQ(serialize_vod_views({}), "[]");
  // The second view shows that empty fields are still written as "" and not left out.
  const std::vector<VodView> views = {{"1", "A \"x\"", "p", "r", "t", "2024", "源一"}, {"2", "", "", "", "", "", "s"}};
  EXPECT_EQ(serialize_vod_views(views),
            R"([{"id":"1","name":"A \"x\"","pic":"p","remarks":"r","type_name":"t","year":"2024","source":"源一"},)"
            R"({"id":"2","name":"","pic":"","remarks":"","type_name":"","year":"","source":"s"}])");
}

TEST(Records, VodKeepsItsIdentifierKind) {
  // The id is JSON source, so 123 is a number and "123" in quotes is a string. Each must come out
  // as it went in, and 1.0 must not turn into 1.
  const struct {
    const char* id;
    const char* written;
  } cases[] = {{"123", "123"}, {"\"123\"", "\"123\""}, {"null", "null"}, {"1.0", "1.0"}, {"{\"a\":[1]}", "{\"a\":[1]}"}};
  for (const auto& c : cases) {
    Vod vod;
    vod.vod_id = json_of(c.id);
    vod.vod_name = "N";
    const std::string text = json::write_compact(json::to_value(vod));
    EXPECT_EQ(text, std::string("{\"vod_id\":") + c.written +
                        R"(,"vod_name":"N","vod_pic":"","vod_remarks":"","type_name":"","vod_year":"","vod_area":"",)"
                        R"("vod_lang":"","vod_director":"","vod_actor":"","vod_content":"","vod_play_from":"",)"
                        R"("vod_play_url":"","vod_douban_score":""})");
  }
}

TEST(Records, IdentifierTextOfVod) {
  // Numbers and strings have an identifier text, and 2024.0 keeps its ".0". Null, booleans,
  // objects and arrays have none.
  const struct {
    const char* id;
    bool has;
    const char* text;
  } cases[] = {{"123", true, "123"}, {"\"a1\"", true, "a1"}, {"2024.0", true, "2024.0"},
               {"null", false, ""},  {"true", false, ""},    {"{}", false, ""}, {"[\"1\"]", false, ""}};
  for (const auto& c : cases) {
    Vod vod;
    vod.vod_id = json_of(c.id);
    std::string text;
    EXPECT_EQ(vod_id_text(vod, text), c.has) << c.id;
    // The text is compared only on success; what it holds after a false result is not fixed by
    // this test.
    if (c.has) {
      EXPECT_EQ(text, c.text) << c.id;
    }
  }
}

TEST(Records, ZeroLikeParentIsLeftOutOfTheClassObject) {
  // Zero-like means null, an empty string, the exact string "0", or a number equal to zero,
  // including -0.0. Strings are neither trimmed nor read as numbers, so " 0" and "00" are kept,
  // and so is false.
  const struct {
    const char* pid;
    bool zero_like;
  } cases[] = {{"null", true},   {"\"\"", true},  {"\"0\"", true},  {"0", true},        {"0.0", true},
               {"-0.0", true},   {"\"00\"", false}, {"\" 0\"", false}, {"\"0 \"", false}, {"1", false},
               {"\"5\"", false}, {"false", false}, {"true", false}, {"[]", false},      {"{}", false}};
  for (const auto& c : cases) {
    const json::Value pid = json_of(c.pid);
    EXPECT_EQ(is_zero_like(pid), c.zero_like) << c.pid;
    const VodClass cls{json::Value("7"), "电影", pid};
    const std::string text = json::write_compact(json::to_value(cls));
    // Left without its closing brace so that either ending can be added. A parent of 1 gives the
    // head plus ,"type_pid":1} and a parent of 0 gives the head plus } alone.
    const std::string head = R"({"type_id":"7","type_name":"电影")";
    EXPECT_EQ(text, c.zero_like ? head + "}" : head + ",\"type_pid\":" + c.pid + "}") << c.pid;
  }
}

TEST(Records, PlayLineForm) {
  const std::vector<PlayLine> lines = {{"A", {{"第1集", "http://a/1.m3u8"}, {"t", "https://b/2"}}}};
  EXPECT_EQ(json::write_compact(json::to_value(lines)),
            R"([{"name":"A","episodes":[{"title":"第1集","url":"http://a/1.m3u8"},{"title":"t","url":"https://b/2"}]}])");
}

TEST(Records, ClassReadsBackFromItsForm) {
  // The parent is "1" because a zero-like one would be left out of the written form, and the round
  // trip would then not test that field.
  const VodClass cls{json::Value("3"), "剧", json::Value("1")};
  Result<VodClass> back = json::from_value<VodClass>(json::to_value(cls));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, cls);
}

}  // namespace
}  // namespace kq::vod
