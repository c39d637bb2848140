// Real collection API replies from the fixtures, served by a loopback source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue_site.h"
#include "json/parse.h"
#include "vod/lists/browse.h"
#include "vod/lists/class_probe.h"
#include "vod/lists/detail.h"

namespace kq::vod {
namespace {

using fakes::Answer;
using namespace testing;

constexpr DetailTimes kQuick{std::chrono::milliseconds(1)};

// A body that does not parse fails the test but does not stop it: ASSERT cannot be used in a
// function that returns a value, so the caller goes on with a default Value.
json::Value parsed(const std::string& text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

// Fixtures may hold an id as a number or a string, while the commands return text; both forms are
// brought to text here, so 6 and "6" compare equal.
std::string id_text(const json::Value& v) {
  return v.is_string() ? v.as_string() : std::to_string(v.as_number().u);
}

class RealReplies : public CatalogueTest {
 protected:
  // The handler owns a copy of the body and sends it whatever the query asks, so these tests check
  // how a reply is read, not how a site filters or pages.
  store::Source serve(const std::string& name, const std::string& body) {
    return add_source(name, [body](const fakes::Request&) { return Answer::json(body); });
  }
};

// The expected values are read from the same fixture that is served, so the test compares the
// commands with a plain parse of the JSON instead of with literals.
TEST_F(RealReplies, DocumentedListThroughBrowseAndClasses) {
  const std::string body = read_fixture("m10_doc_list.json");
  const json::Value doc = parsed(body);
  serve("m10", body);
  store::StateStore& store = state();

  const BrowseReply page = run(browse_page(store, "m10", "6", 1));
  EXPECT_EQ(page.error, "");
  const json::Array& list = doc.find("list")->as_array();
  // The sizes must match before the loop, because it indexes both lists with the same i.
  ASSERT_EQ(page.items.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(page.items[i].id, id_text(*list[i].find("vod_id")));
    EXPECT_EQ(page.items[i].name, list[i].find("vod_name")->as_string());
    EXPECT_EQ(page.items[i].remarks, list[i].find("vod_remarks")->as_string());
  }
  EXPECT_EQ(page.total, doc.find("total")->as_number().u);
  EXPECT_EQ(page.pagecount, doc.find("pagecount")->as_number().u);

  Result<std::vector<VodClass>> classes = run(class_list(store, "m10"));
  ASSERT_TRUE(classes);
  const json::Array& want = doc.find("class")->as_array();
  ASSERT_EQ(classes->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(class_id_text((*classes)[i]), id_text(*want[i].find("type_id")));
    EXPECT_EQ((*classes)[i].type_name, want[i].find("type_name")->as_string());
  }
}

TEST_F(RealReplies, CapturedDetailGivesTwoLinesOfNineEpisodes) {
  const std::string body = read_fixture("okzy_detail_raw.json");
  // The first item is copied out because parsed() returns a temporary; a reference into it would
  // dangle after this line.
  const json::Value item = parsed(body).find("list")->as_array().at(0);
  const std::string id = id_text(*item.find("vod_id"));
  serve("okzy", body);
  store::StateStore& store = state();

  const Result<json::Value> lines = run(play_lines(store, "okzy", id, kQuick));
  ASSERT_TRUE(lines) << lines.message();
  const json::Array& arr = lines->as_array();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].find("name")->as_string(), "kuyun");
  EXPECT_EQ(arr[1].find("name")->as_string(), "ckm3u8");
  for (const json::Value& line : arr) EXPECT_EQ(line.find("episodes")->as_array().size(), 9u);
  for (const json::Value& ep : arr[1].find("episodes")->as_array())
    EXPECT_TRUE(ep.find("url")->as_string().ends_with("index.m3u8")) << ep.find("url")->as_string();

  // This has to run after play_lines with the same source and id: the count of one hit below holds
  // only if the reply fetched there is used again.
  const Result<json::Value> vod = run(detail(store, "okzy", id, kQuick));
  ASSERT_TRUE(vod);
  EXPECT_EQ(vod->find("vod_name")->as_string(), item.find("vod_name")->as_string());
  EXPECT_EQ(hits("okzy"), 1u) << "the second command is answered from the detail cache";
}

TEST_F(RealReplies, ThreePartEpisodesEndAtTheAddress) {
  // A line end left over from the text file could become part of the last episode's address and
  // break the ends_with check below.
  std::string play_url = read_fixture("lz_play_url_as_found.txt");
  while (!play_url.empty() && (play_url.back() == '\n' || play_url.back() == '\r')) play_url.pop_back();
  serve("lz", detail_json({{"88", "量子", "liangzi$$$lzm3u8", play_url}}));
  store::StateStore& store = state();
  const Result<json::Value> lines = run(play_lines(store, "lz", "88", kQuick));
  ASSERT_TRUE(lines) << lines.message();
  // Counts the addresses that were really checked. Those without "m3u8" are skipped in the loop,
  // so without the final check on this counter the test would also pass if none had been found.
  std::size_t m3u8 = 0;
  for (const json::Value& line : lines->as_array()) {
    for (const json::Value& ep : line.find("episodes")->as_array()) {
      const std::string& url = ep.find("url")->as_string();
      // An episode written as a$b$c has title a and address b; a '$' left in the address would
      // mean that the third part was not cut off.
      EXPECT_EQ(url.find('$'), std::string::npos) << url;
      if (url.find("m3u8") == std::string::npos) continue;
      EXPECT_TRUE(url.ends_with(".m3u8")) << url;
      ++m3u8;
    }
  }
  EXPECT_GT(m3u8, 0u);
}

TEST_F(RealReplies, DocumentedXmlDetail) {
  const std::string body = read_fixture("m8_doc_detail.xml");
  store::Source s = add_source("m8", [body](const fakes::Request&) { return Answer::ok(body, "text/xml"); });
  // add_source has already put the source into `sources`, so the format is set on that entry; a
  // change to the returned copy would not reach it.
  sources.back().format = store::SourceFormat::xml;
  store::StateStore& store = state();
  const Result<json::Value> vod = run(detail(store, "m8", "493", kQuick));
  ASSERT_TRUE(vod) << vod.message();
  EXPECT_EQ(vod->find("vod_name")->as_string(), "测试1");
  EXPECT_EQ(vod->find("vod_director")->as_string(), "Ryan Schifrin");
  // front() takes the first request, since the rule is about what is asked first; later requests
  // are not looked at.
  EXPECT_EQ(query_of(requests_of("m8").front())["ac"], "videolist") << "XML sources ask videolist first";
}

}  // namespace
}  // namespace kq::vod
