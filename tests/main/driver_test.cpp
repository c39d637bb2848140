// The command driver as a program: JSON lines in, one answer line each, then the end at end of input.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fakes/server.h"
#include "platform/helpers.h"
#include "request_line.h"
#include "shell/shell.h"
#include "vod/cover/cache_name.h"
#include "vod/cover/picture.h"

namespace kq::main::testing {
namespace {

using namespace std::chrono_literals;

const std::string kDriver = std::string(KQ_BINARY_DIR) + "/korvidqeld-driver";

// Members are destroyed in reverse order, so driver_ goes first and a child still running is
// killed before its data folder is removed.
class DriverTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA sends the child's state into the temporary folder, away from the real user's, and
  // KORVIDQELD_DIAG is removed so that a value set around the test run does not reach the child. A
  // failed ASSERT leaves only this method, not the calling test.
  void start() {
    ASSERT_TRUE(driver_.start(kDriver, {{"LOCALAPPDATA", data_.path().string()}, {"KORVIDQELD_DIAG", std::nullopt}},
                              true));
  }
  void expect_clean_end() {
    std::optional<ChildExit> end = driver_.wait(20s);
    ASSERT_TRUE(end) << "the driver did not end";
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 0);
  }
  platform::testing::TempDir data_;
  ChildProcess driver_;
};

TEST_F(DriverTest, AnswersVersion) {
  start();
  ASSERT_TRUE(driver_.write_input("{\"id\":1,\"cmd\":\"version\",\"args\":{}}\n"));
  EXPECT_EQ(driver_.read_line(10s), "{\"id\":1,\"ok\":\"1.8.18\"}");
  driver_.close_input();
  // Nothing may follow the one answer before the output ends.
  EXPECT_EQ(driver_.read_rest(10s), "");
  expect_clean_end();
}

// Closing the input at once still answers every request, asynchronous ones included, then ends.
TEST_F(DriverTest, AnswersEveryLineThenEndsAtEndOfInput) {
  start();
  // Ten lines give nine answers: the empty one is skipped without an answer, and the last is
  // answered although its line break is missing. The line without an id is answered with a null
  // id, and the array [5] comes back as the id unchanged.
  const std::string input =
      "{\"id\":\"a\",\"cmd\":\"set_volume\",\"args\":{\"volume\":0.5}}\n"
      "{\"id\":2,\"cmd\":\"browse\",\"args\":{\"sourceName\":\"s\",\"typeId\":\"t\",\"page\":-1}}\n"
      "{\"id\":3,\"cmd\":\"browse\",\"args\":{\"sourceName\":\"s\",\"typeId\":\"t\",\"page\":0}}\n"
      "{\"id\":4,\"cmd\":\"Version\"}\n"
      "not json\n"
      "\n"
      "{\"id\":[5],\"cmd\":\"version\"}\n"
      "{\"id\":6,\"cmd\":7}\n"
      "{\"cmd\":\"storage_error\"}\n"
      "{\"id\":8,\"cmd\":\"set_volume\",\"args\":{\"volume\":3}}";  // last line without a line break
  ASSERT_TRUE(driver_.write_input(input));
  driver_.close_input();
  std::string out = driver_.read_rest(20s);
  expect_clean_end();

  std::vector<std::string> lines;
  // Only text ended by a line break is collected, so an answer without one would be missing from
  // the comparison.
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  std::vector<std::string> expected = {
      "{\"id\":\"a\",\"ok\":null}",
      "{\"id\":2,\"err\":\"" + shell::invalid_args_message("browse", "page") + "\"}",
      "{\"id\":3,\"ok\":{\"items\":[],\"total\":0,\"pagecount\":0,\"page\":1,\"error\":\"源 s 不存在\"}}",
      "{\"id\":4,\"err\":\"" + shell::not_found_message("Version") + "\"}",
      "{\"id\":[5],\"ok\":\"1.8.18\"}",
      "{\"id\":null,\"ok\":null}",
      "{\"id\":8,\"err\":\"无效音量\"}",
  };
  // The two lines that are not requests carry the reader's reason; only their ids are fixed.
  std::vector<std::string> unreadable;
  // The storage_error answer also has a null id but continues with ok, so it does not match the
  // prefix and stays among the exact lines.
  std::erase_if(lines, [&](const std::string& l) {
    const bool bad = l.starts_with("{\"id\":null,\"err\":") || l.starts_with("{\"id\":6,\"err\":");
    if (bad) unreadable.push_back(l);
    return bad;
  });
  EXPECT_EQ(unreadable.size(), 2u);
  // Asynchronous commands may answer after later synchronous ones, so both lists are sorted and
  // the order of answers is not tested.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  // The set_volume with 0.5 was saved, which places the state file under the folder given in
  // LOCALAPPDATA.
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "KorvidQeld" / "state.json"));
}

// The cover commands work on the cache folder under the driver's data folder: a fetched picture is
// stored there, answered again from it without a request, counted, and removed by imgcache_clear.
TEST_F(DriverTest, CoverCacheLivesInTheDataFolder) {
  fakes::Server server;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture body";
  server.on("/c.png", fakes::Answer::ok(png, "image/png"));
  const std::string url = server.url("/c.png");
  const std::filesystem::path cached = data_.path() / "KorvidQeld" / "imgcache" / vod::image_cache_name(url);
  const std::string stats_line = "{\"id\":0,\"cmd\":\"imgcache_stats\"}\n";
  const std::string cover_line = "{\"id\":1,\"cmd\":\"cover\",\"args\":{\"url\":\"" + url + "\"}}\n";
  const std::string data_url_answer = "{\"id\":1,\"ok\":\"" + vod::make_data_url(png) + "\"}";
  struct Step {
    std::string line, answer;
  };
  // The steps build on each other. The stats are the number of pictures and their total bytes: the
  // 8 bytes of signature and the 12 of "picture body" give [1,20] after the first cover.
  const std::vector<Step> steps = {
      {stats_line, "{\"id\":0,\"ok\":[0,0]}"},
      {cover_line, data_url_answer},
      {stats_line, "{\"id\":0,\"ok\":[1," + std::to_string(png.size()) + "]}"},
      {cover_line, data_url_answer},
      {"{\"id\":2,\"cmd\":\"imgcache_clear\"}\n", "{\"id\":2,\"ok\":null}"},
      {stats_line, "{\"id\":0,\"ok\":[0,0]}"},
  };
  start();
  // Each answer is read before the next line is sent. The cover command is asynchronous, so stats
  // sent along with it could be answered before the picture is stored.
  for (const Step& step : steps) {
    ASSERT_TRUE(driver_.write_input(step.line));
    EXPECT_EQ(driver_.read_line(20s), step.answer) << step.line;
  }
  // Two cover requests but one hit: the second was answered from the cache.
  EXPECT_EQ(server.hits("/c.png"), 1u);
  EXPECT_FALSE(std::filesystem::exists(cached));
  driver_.close_input();
  EXPECT_EQ(driver_.read_rest(10s), "");
  expect_clean_end();
}

// The last case reaches the end of the alphabet: the bytes 00 ff fe split into the six-bit values
// 0, 15, 63 and 62, which are A, P, / and +. Its length is given because it starts with a null
// byte.
TEST(DriverLinesTest, Base64OfTheStandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(driver::base64(in), out) << out;
}

TEST(DriverLinesTest, AnswerLinesByKind) {
  using shell::Reply;
  // The json body goes into the line as it is, while a message is escaped as a JSON string. Empty
  // bytes still produce a bytes member, so the kind of answer stays visible.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply::json("[1,{\"a\":null}]"), R"({"id":7,"ok":[1,{"a":null}]})"},
      {Reply::message("坏\"了\n"), R"({"id":7,"err":"坏\"了\n"})"},
      {Reply::bytes(std::string("\x01\x02\x03\x04", 4)), R"({"id":7,"bytes":"AQIDBA=="})"},
      {Reply::bytes(""), R"({"id":7,"bytes":""})"},
  };
  for (const auto& [reply, line] : cases) EXPECT_EQ(driver::answer_line("7", reply), line);
}

TEST(DriverLinesTest, RequestLines) {
  Result<driver::RequestLine> full = driver::parse_request_line(R"({"id":"x","cmd":"home","args":{"a": [1, 2]}})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->id_json, "\"x\"");
  EXPECT_EQ(full->command, "home");
  // The arguments are written anew from the parsed value, so the spaces of the input are gone.
  EXPECT_EQ(full->args_json, R"({"a":[1,2]})");
  Result<driver::RequestLine> bare = driver::parse_request_line(R"({"cmd":"version"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->id_json, "null");
  EXPECT_EQ(bare->args_json, "{}");
  for (const char* bad : {"", "[]", "{\"id\":1}", "{\"id\":1,\"cmd\":null}", "{\"id\":1,"}) {
    EXPECT_FALSE(driver::parse_request_line(bad).ok()) << bad;
  }
  // A line that is valid JSON but no valid request still yields its id for the error answer; a
  // line that does not parse yields null.
  EXPECT_EQ(driver::request_id_or_null(R"({"id":1,"cmd":2})"), "1");
  EXPECT_EQ(driver::request_id_or_null("{\"id\":1,"), "null");
}

}  // namespace
}  // namespace kq::main::testing
