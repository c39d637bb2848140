// resolve_with_parse_api, resolve_play_url and test_parse against fake parse APIs that answer the
// captured reply shapes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fakes/server.h"
#include "live_kit.h"
#include "net/clients.h"
#include "parseapi/parseapi.h"
#include "platform/clock.h"
#include "rt/task.h"
#include "store/store.h"

namespace kq::parseapi {
namespace {

using fakes::Answer;
using std::chrono::milliseconds;

// "url manifest=TEXT" (or manifest=null) for a Parsed, else the failure text.
std::string outcome_text(const Result<Parsed>& r) {
  // Only a missing manifest prints as "null"; an empty one would print as nothing, so the two stay
  // distinguishable.
  if (!r) return r.message();
  return r->url + " manifest=" + (r->manifest ? *r->manifest : "null");
}

// Runs one API without the weight order or the overall HLS check of resolve_play_url, so the
// failure text of that API can be seen; resolve() below only gets a null for the same failure.
std::string resolve_with(const std::string& template_text, const std::string& play, ParseTiming timing = {}) {
  store::ParseApi api{.name = "t", .template_ = template_text, .enabled = true, .weight = 0};
  auto r = rt::block_on(resolve_with_parse_api(api, play, timing));
  if (!r) return "task: " + r.message();
  return outcome_text(*r);
}

// A failed task also returns nullopt, the value many tests expect, so it is recorded as a test
// failure first; otherwise such a test would pass for the wrong reason.
std::optional<Parsed> resolve(std::vector<store::ParseApi> apis, const std::string& url, ParseTiming timing = {}) {
  auto r = rt::block_on(resolve_play_url(std::move(apis), url, timing));
  if (!r) {
    ADD_FAILURE() << r.message();
    return std::nullopt;
  }
  return std::move(r).value();
}

std::string run_test_parse(const std::string& template_text, const std::string& url, ParseTiming timing,
                           const platform::MonotonicClock& clock) {
  auto r = rt::block_on(test_parse(template_text, url, timing, clock));
  return r ? *r : "task: " + r.message();
}

class LiveParse : public ::testing::Test {
 protected:
  // Both playlist paths are the ones the captured replies name once served_parse_fixture has put
  // the origin in place of their placeholder hosts. They are registered after clear_routes(),
  // which would drop them.
  void SetUp() override {
    kit_ = &testing::live_kit();
    api().clear_routes();
    api().clear_record();
    playlist_ = testing::hls_fixture("hlsjs_discontinuity_cc.m3u8");
    api().on("/x/y.m3u8", Answer::ok(playlist_, "application/vnd.apple.mpegurl"));
    api().on("/index.m3u8", Answer::ok(playlist_, "application/vnd.apple.mpegurl"));
  }
  fakes::Server& api() { return kit_->api; }
  std::string at(const std::string& target) { return api().url(target); }
  // The path serves as name and address alike, so the order seen in api_paths() can be compared
  // directly with the entries of a test.
  store::ParseApi entry(const std::string& path, std::int32_t weight, bool enabled = true) {
    return {.name = path, .template_ = at(path + "?url={url}"), .enabled = enabled, .weight = weight};
  }
  // Paths of the API requests in arrival order (playlist requests left out).
  std::vector<std::string> api_paths() {
    // The filter goes by the ending of the path alone, so a fake API must not be registered under
    // a path ending in .m3u8, or it would vanish from the list.
    std::vector<std::string> paths;
    for (const auto& r : api().requests())
      if (!r.path.ends_with(".m3u8")) paths.push_back(r.path);
    return paths;
  }

  testing::LiveKit* kit_ = nullptr;
  testing::ScopedSettings settings_;
  std::string playlist_;
};

TEST_F(LiveParse, CapturedRepliesGiveTheirOutcomes) {
  struct Case {
    std::string fixture;
    int status;
    std::string outcome;  // "{origin}" stands for the fake's origin, "{playlist}" for the playlist served
  };
  // Two fixtures appear with two statuses each. With 200 the body is judged, giving the JSON error
  // or the API's own message; with 502 or 404 the status decides and the same body is not looked
  // at.
  const std::vector<Case> cases = {
      {"qilin_ok_m3u8.json", 200, "{origin}/x/y.m3u8 manifest={playlist}"},
      {"qilin_ok_mp4_string_code.json", 200, "{origin}/x.mp4 manifest=null"},
      {"qilin_fail_404_with_msg.json", 200, "code=404 无法解析该视频，请尝试换一个资源或线路"},
      {"qilin_ok_but_empty_url.json", 200, "播放地址无效"},
      {"qilin_ok_but_url_is_text.json", 200, "播放地址无效"},
      {"qilin_not_json_502.html", 200, "解析接口没有返回有效 JSON"},
      {"qilin_not_json_502.html", 502, "HTTP 502"},
      {"m1907_doc_ok.json", 200, "{origin}/index.m3u8 manifest={playlist}"},
      {"guanjie_doc_ok.json", 200, "{origin}/index.m3u8 manifest={playlist}"},
      {"guanjie_doc_fail.json", 200, "code=404 未找到匹配影片"},
      {"guanjie_doc_fail.json", 404, "HTTP 404"},
  };
  for (const Case& c : cases) {
    // The status is part of the path, so the same fixture gets a route of its own for each status,
    // such as /guanjie_doc_fail.json/404.
    const std::string path = "/" + c.fixture + "/" + std::to_string(c.status);
    Answer answer = Answer::json(testing::served_parse_fixture(c.fixture));
    answer.status = c.status;
    api().on(path, answer);
    std::string expected = c.outcome;
    // 8 and 10 are the lengths of the two placeholders. The playlist goes in last, so its text is
    // never searched for a placeholder.
    if (auto p = expected.find("{origin}"); p != std::string::npos) expected.replace(p, 8, api().origin());
    if (auto p = expected.find("{playlist}"); p != std::string::npos) expected.replace(p, 10, playlist_);
    EXPECT_EQ(resolve_with(at(path + "?url={url}"), "https://v.test/ep1.m3u8"), expected) << c.fixture;
  }
}

TEST_F(LiveParse, RequestsCarryTheEncodedAddressAndTheBrowserAgent) {
  api().on("/enc", Answer::json(R"({"code":200,"url":"https://cdn/x.m3u8"})"));
  struct Case {
    std::string play;
    std::string query;
  };
  // Both placeholders of the template are filled, not just the first. A blank becomes %20 and not
  // a plus sign, letters outside ASCII are encoded byte by byte in UTF-8 (第 gives %E7%AC%AC), and
  // ~-._ stay as they are. The last case shows that blanks around the address are encoded, not
  // trimmed.
  const std::vector<Case> cases = {
      {"https://v.test/a b.m3u8", "url=https%3A%2F%2Fv.test%2Fa%20b.m3u8&again=https%3A%2F%2Fv.test%2Fa%20b.m3u8"},
      {"http://v.test/p?x=1&y=2#frag", "url=http%3A%2F%2Fv.test%2Fp%3Fx%3D1%26y%3D2%23frag&again=http%3A%2F%2Fv.test%2Fp%3Fx%3D1%26y%3D2%23frag"},
      {"https://v.test/第1集.m3u8", "url=https%3A%2F%2Fv.test%2F%E7%AC%AC1%E9%9B%86.m3u8&again=https%3A%2F%2Fv.test%2F%E7%AC%AC1%E9%9B%86.m3u8"},
      {" ~-._ ", "url=%20~-._%20&again=%20~-._%20"},
  };
  for (const Case& c : cases) {
    api().clear_record();
    // The result is dropped on purpose: the reply names a host that is not the fake, and only the
    // first request, the one to the API, is examined.
    resolve_with(at("/enc?url={url}&again={url}"), c.play);
    auto seen = api().requests();
    ASSERT_GE(seen.size(), 1u) << c.play;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/enc");
    EXPECT_EQ(seen[0].query, c.query) << c.play;
    EXPECT_EQ(seen[0].header("User-Agent"), net::BROWSER_USER_AGENT);
  }
}

TEST_F(LiveParse, PlaylistRequestUsesTheResolvedAddressWrittenBack) {
  // The address in the reply has blanks around it and a detour in its path. It is trimmed and
  // resolved before use: /a/../x/y.m3u8?t=1 is requested, and also returned, as /x/y.m3u8?t=1.
  api().on("/hls", Answer::json(R"({"code":200,"url":"  )" + api().origin() + R"(/a/../x/y.m3u8?t=1  "})"));
  // The playlist is served with a byte order mark, a line break and blanks in front. The manifest
  // expected below is the bare text, so all of that has to be stripped before it is handed on.
  api().on("/x/y.m3u8?t=1", Answer::ok("\xEF\xBB\xBF\r\n  " + playlist_));
  EXPECT_EQ(resolve_with(at("/hls?u={url}"), "https://v.test/1.m3u8"),
            api().origin() + "/x/y.m3u8?t=1 manifest=" + playlist_);
  auto seen = api().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/x/y.m3u8?t=1");
  EXPECT_EQ(seen[1].header("User-Agent"), net::BROWSER_USER_AGENT);
}

// The ending of the path comes before the type in the reply: .MP4 with type m3u8 is not fetched,
// .m3u8 with type mp4 is. The type counts only when the path has no telling ending, and with
// neither the address is treated as a playlist. Upper and lower case make no difference.
TEST_F(LiveParse, KindDecidesWhetherThePlaylistIsFetched) {
  struct Case {
    std::string url_path;
    std::string type;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"/v/a.MP4", "m3u8", false}, {"/v/a.webm", "", false},   {"/v/play", "MP4", false},
      {"/v/play", "", true},       {"/v/play", "hls", true},    {"/v/a.m3u8", "mp4", true},
  };
  for (const Case& c : cases) {
    // /v/play occurs in three cases, so without a fresh record its hits would add up across rounds
    // and the exact counts below would fail.
    api().clear_record();
    api().on(c.url_path, Answer::ok(playlist_));
    api().on("/kind", Answer::json(R"({"code":200,"type":")" + c.type + R"(","url":")" + at(c.url_path) + "\"}"));
    const std::string manifest = c.fetched ? playlist_ : "null";
    EXPECT_EQ(resolve_with(at("/kind?u={url}"), "https://v.test/1.m3u8"), at(c.url_path) + " manifest=" + manifest)
        << c.url_path << " " << c.type;
    EXPECT_EQ(api().hits(c.url_path), c.fetched ? 1u : 0u) << c.url_path << " " << c.type;
  }
}

// The API reply is good in each case, but an unusable playlist still makes the whole result a
// failure, with the text of the playlist's own error.
TEST_F(LiveParse, PlaylistFailuresEndTheApi) {
  struct Case {
    Answer playlist;
    std::string outcome;
  };
  // The first playlist has its header but no segment, which is not enough to count as HLS. The 403
  // carries a valid playlist and is refused by its status. In the last one 0xC3 opens a two-byte
  // character and the bracket after it cannot continue it, so the text is not UTF-8.
  const std::vector<Case> cases = {
      {Answer::ok("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"), kNotHls},
      {Answer::ok("<html>not found</html>"), kNotHls},
      {Answer::with_status(403, "#EXTM3U\n#EXTINF:1,\na.ts\n"), "HTTP 403"},
      {Answer::ok("#EXTM3U\n#EXTINF:1,\n\xC3(.ts\n"), kNotUtf8},
  };
  for (const Case& c : cases) {
    api().on("/pl.m3u8", c.playlist);
    api().on("/pl", Answer::json(R"({"code":200,"url":")" + at("/pl.m3u8") + "\"}"));
    EXPECT_EQ(resolve_with(at("/pl?u={url}"), "https://v.test/1.m3u8"), c.outcome);
  }
}

TEST_F(LiveParse, TemplatesThatAreNoWebAddressAreNeverRequested) {
  struct Case {
    std::string template_text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"", kBadTemplate},
      {"{url}", kBadTemplate},  // the encoded address has no scheme left
      {"127.0.0.1:" + std::to_string(api().port()) + "/p?u={url}", kBadTemplate},
      {"localhost:" + std::to_string(api().port()) + "/p?u={url}", kTemplateScheme},
      {"file:///etc/hostname?{url}", kTemplateScheme},
      {"ftp://127.0.0.1:" + std::to_string(api().port()) + "/p?u={url}", kTemplateScheme},
      {"http://[::1/p?u={url}", kBadTemplate},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_with(c.template_text, "https://v.test/1.m3u8"), c.outcome) << c.template_text;
  // Covers all cases at once: a refusal has to come before any request, even where the template
  // names the fake's own port.
  EXPECT_EQ(api().total_hits(), 0u);
}

TEST_F(LiveParse, TestParseAnswersOneLinePerOutcome) {
  platform::TestClock clock(1000);
  // Wraps an answer so that serving it moves the test clock by 42 ms, which makes the measured
  // time exact however long the real request takes. The handlers keep a reference to this test's
  // clock, so their routes must not be requested after the test has ended.
  auto timed = [&clock](Answer answer) {
    return [&clock, answer](const fakes::Request&) {
      clock.advance_ms(42);
      return answer;
    };
  };
  api().on("/direct", timed(Answer::json(testing::parse_fixture("qilin_ok_mp4_string_code.json"))));
  api().on("/hls", timed(Answer::json(testing::served_parse_fixture("qilin_ok_m3u8.json"))));
  api().on("/fail", timed(Answer::json(testing::parse_fixture("qilin_fail_404_with_msg.json"))));
  api().on("/html", timed(Answer::ok(testing::parse_fixture("qilin_not_json_502.html"), "text/html")));
  api().on("/text", timed(Answer::json(testing::parse_fixture("qilin_ok_but_url_is_text.json"))));
  api().on("/gone", timed(Answer::with_status(502, testing::parse_fixture("qilin_not_json_502.html"))));
  api().on("/stall", timed(Answer::json("{}").delay(milliseconds(5000))));
  struct Case {
    std::string template_text;
    std::string url;
    ParseTiming timing;
    std::string line;
  };
  const ParseTiming real;
  // The two timings differ in which limit ends first. If the budget of 1000 ms runs out, the line
  // says the parse timed out; if the request limit of 1000 ms does, that is an ordinary failure of
  // the request with its own text. Real time drives both limits, while the 42 ms come from the
  // test clock.
  const ParseTiming short_budget{.budget = milliseconds(1000), .request_limit = milliseconds(5000)};
  const ParseTiming short_request{.budget = milliseconds(10000), .request_limit = milliseconds(1000)};
  // The stalled cases also show 42 ms, because the handler moves the clock before the answer is
  // held back. Templates that are refused show 0 ms: no request reaches a handler, so the clock
  // stands still. The second case shows that the play address itself isn't checked here, unlike in
  // resolve_play_url.
  const std::vector<Case> cases = {
      {at("/direct?u={url}"), "https://v.test/1.m3u8", real, "已返回视频直链 · 42ms · 尚未验证播放"},
      {at("/direct?u={url}"), "not even an address", real, "已返回视频直链 · 42ms · 尚未验证播放"},
      {at("/hls?u={url}"), "https://v.test/1.m3u8", real, "已读取 HLS 清单 · 42ms · 尚未验证分片播放"},
      {at("/fail?u={url}"), "https://v.test/1.m3u8", real, "失败 · 42ms · code=404 无法解析该视频，请尝试换一个资源或线路"},
      {at("/html?u={url}"), "https://v.test/1.m3u8", real, "失败 · 42ms · 解析接口没有返回有效 JSON"},
      {at("/text?u={url}"), "https://v.test/1.m3u8", real, "失败 · 42ms · 播放地址无效"},
      {at("/gone?u={url}"), "https://v.test/1.m3u8", real, "失败 · 42ms · HTTP 502"},
      {"", "https://v.test/1.m3u8", real, "失败 · 0ms · 解析接口地址无效"},
      {"ftp://jx.test/?u={url}", "https://v.test/1.m3u8", real, "失败 · 0ms · 解析接口地址只支持 http 或 https"},
      {at("/stall?u={url}"), "https://v.test/1.m3u8", short_budget, "解析超时 · 42ms"},
      {at("/stall?u={url}"), "https://v.test/1.m3u8", short_request, "失败 · 42ms · 请求超时"},
  };
  for (const Case& c : cases) {
    // The clock is never reset between cases: it starts at 1000, so the second case begins at
    // 1042. The start is kept only to make a failure message readable.
    const std::uint64_t before = clock.now_ms();
    std::string line = run_test_parse(c.template_text, c.url, c.timing, clock);
    // Each case's milliseconds count from its own start.
    EXPECT_EQ(line, c.line) << c.template_text << " (clock moved " << clock.now_ms() - before << ")";
  }
}

// With the real clock the number can't be predicted, so only the shape of the line is checked:
// known text, digits, known text.
TEST_F(LiveParse, TestParseMeasuresWithTheMonotonicClock) {
  api().on("/direct", Answer::json(testing::parse_fixture("qilin_ok_mp4_string_code.json")));
  const std::string line =
      run_test_parse(at("/direct?u={url}"), "https://v.test/1.m3u8", ParseTiming{}, platform::steady_clock());
  const std::string head = "已返回视频直链 · ";
  const std::string tail = "ms · 尚未验证播放";
  // Must hold before the cut below: the length is found by subtracting both texts from the line,
  // which makes sense only if both are present.
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  const std::string ms = line.substr(head.size(), line.size() - head.size() - tail.size());
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << line;
}

// ---- resolve_play_url --------------------------------------------------------------------------

const std::string kPlay = "https://v.test/show/ep1.m3u8";

TEST_F(LiveParse, ApisAreTriedInWeightOrderSkippingDisabledOnes) {
  // Each API gives a failing reply, so the search never stops early and the whole order becomes
  // visible.
  for (const char* path : {"/w5", "/wm1", "/w5b", "/off", "/wmin", "/wmax"})
    api().on(path, Answer::json(testing::parse_fixture("qilin_fail_404_with_msg.json")));
  // Lower weights go first, and equal ones keep the order of the list: /w5 stays before /w5b. The
  // disabled entry with -7 would come second if it were not skipped. The two extreme weights would
  // break a comparison done by 32-bit subtraction, since their difference does not fit.
  const std::vector<store::ParseApi> apis = {
      entry("/w5", 5), entry("/wm1", -1), entry("/w5b", 5), entry("/off", -7, false),
      entry("/wmax", std::numeric_limits<std::int32_t>::max()), entry("/wmin", std::numeric_limits<std::int32_t>::min()),
  };
  EXPECT_EQ(resolve(apis, kPlay), std::nullopt);
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"/wmin", "/wm1", "/w5", "/w5b", "/wmax"}));
}

TEST_F(LiveParse, FirstUsableAnswerWinsAndLaterApisAreNotAsked) {
  api().on("/bad-json", Answer::ok(testing::parse_fixture("qilin_not_json_502.html"), "text/html"));
  api().on("/empty-url", Answer::json(testing::parse_fixture("qilin_ok_but_empty_url.json")));
  api().on("/bad-playlist", Answer::json(R"({"code":200,"url":")" + at("/broken.m3u8") + "\"}"));
  api().on("/broken.m3u8", Answer::ok("#EXTM3U\n#EXT-X-ENDLIST\n"));
  api().on("/good", Answer::json(testing::served_parse_fixture("qilin_ok_m3u8.json")));
  api().on("/also-good", Answer::json(testing::parse_fixture("qilin_ok_mp4_string_code.json")));
  // Listed roughly from last to first, so only sorting by weight gives the expected order. "dead"
  // and /empty-url share weight 1 and keep their places. "dead" points at the closed port and so
  // leaves no trace in api_paths(), but the search has to get past its refused connection to reach
  // the others.
  const std::vector<store::ParseApi> apis = {
      entry("/also-good", 9), entry("/good", 3), entry("/bad-playlist", 2),
      {.name = "dead", .template_ = "http://127.0.0.1:" + std::to_string(kit_->closed_port) + "/?u={url}",
       .enabled = true, .weight = 1},
      entry("/empty-url", 1), entry("/bad-json", 0),
  };
  auto found = resolve(apis, kPlay);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, api().origin() + "/x/y.m3u8");
  EXPECT_EQ(found->manifest, playlist_);
  // The requests for /broken.m3u8 and /x/y.m3u8 are filtered out by api_paths(), so this shows the
  // APIs alone. The unusable playlist of /bad-playlist moved the search on to /good.
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"/bad-json", "/empty-url", "/bad-playlist", "/good"}));
  EXPECT_EQ(api().hits("/also-good"), 0u);
}

// Three different kinds of failure: an error status, an address containing a user name, and text
// after the end of the JSON object. None of them stops the search or leads to a second attempt at
// the same API.
TEST_F(LiveParse, EveryApiFailingGivesNullAfterTryingEachOnce) {
  api().on("/a", Answer::with_status(500, "oops"));
  api().on("/b", Answer::json(R"({"code":"200","url":"http://user@v.test/x.m3u8"})"));
  api().on("/c", Answer::json(R"({"code":200,"url":"https://v.test/x.mp4"} trailing)"));
  EXPECT_EQ(resolve({entry("/a", 0), entry("/b", 1), entry("/c", 2)}, kPlay), std::nullopt);
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(LiveParse, OnlyHlsAddressesWithEnabledApisAreResolved) {
  api().on("/good", Answer::json(testing::served_parse_fixture("qilin_ok_m3u8.json")));
  struct Case {
    std::string url;
    std::vector<store::ParseApi> apis;
  };
  // The first five addresses are refused for their ending, for having .m3u8 only in the query, for
  // a user name, for the scheme and for having no host. In the last two the address is fine but
  // there is no enabled API to ask.
  const std::vector<Case> cases = {
      {"https://v.test/ep1.mp4", {entry("/good", 0)}},
      {"https://v.test/play?f=ep1.m3u8", {entry("/good", 0)}},
      {"https://user@v.test/ep1.m3u8", {entry("/good", 0)}},
      {"ftp://v.test/ep1.m3u8", {entry("/good", 0)}},
      {"ep1.m3u8", {entry("/good", 0)}},
      {kPlay, {}},
      {kPlay, {entry("/good", 0, false)}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.apis, c.url), std::nullopt) << c.url;
  // A null alone would not tell a refusal from a failed attempt; the count shows that no API was
  // contacted.
  EXPECT_EQ(api().total_hits(), 0u);
  // The same API resolves an HLS address, also one in upper case, which is passed on as received.
  const std::string received = "  HTTPS://V.test/EP1.M3U8 ";
  auto found = resolve({entry("/good", 0)}, received);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, api().origin() + "/x/y.m3u8");
  // One request to the API and one for the playlist it named. The check that recognises HLS
  // tolerates the blanks and the upper case, but the API is sent the text unchanged, blanks
  // included.
  ASSERT_EQ(api().requests().size(), 2u);
  EXPECT_EQ(api().requests()[0].query, "url=" + encode_play_address(received));
}

TEST_F(LiveParse, ResolutionReadsTheParsesOfTheStore) {
  // The process id keeps test processes running at the same time from sharing a state file.
  const auto dir = std::filesystem::temp_directory_path() / ("kq-parseapi-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  store::StateStore store(dir / "state.json");
  api().on("/stored", Answer::json(testing::parse_fixture("qilin_ok_mp4_string_code.json")));
  api().on("/off", Answer::json(testing::served_parse_fixture("qilin_ok_m3u8.json")));
  store::AppState state = store::default_state();
  // /off has the lower weight and would be asked first if it were enabled. Its reply leads to a
  // different address than /stored, so asking it would show in the result as well as in the paths.
  state.parses = {entry("/off", -1, false), entry("/stored", 4)};
  store.set_state(state);
  auto r = rt::block_on(resolve_play_url(store, kPlay));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, (Parsed{"https://cdn/x.mp4", std::nullopt}));
  EXPECT_EQ(api_paths(), std::vector<std::string>{"/stored"});
  std::filesystem::remove_all(dir);
}

TEST_F(LiveParse, TheBudgetCoversAllApisAndAbandonsTheRunningRequest) {
  api().on("/stall", Answer::json(testing::parse_fixture("qilin_ok_mp4_string_code.json")).delay(milliseconds(5000)));
  api().on("/good", Answer::json(testing::parse_fixture("qilin_ok_mp4_string_code.json")));
  // The budget ends while the first API is still holding back its answer, long before that
  // request's own limit, so the search is over and /good is never asked.
  const ParseTiming budget_first{.budget = milliseconds(300), .request_limit = milliseconds(5000)};
  EXPECT_EQ(resolve({entry("/stall", 0), entry("/good", 1)}, kPlay, budget_first), std::nullopt);
  // The running request is dropped, not left to finish: the server has to see the client hang up.
  // The 5000 ms are only the longest this waits.
  EXPECT_TRUE(api().wait_for_client_aborts(1, milliseconds(5000)));
  EXPECT_EQ(api().hits("/good"), 0u);

  // With a request limit below the budget the stalling API fails on its own and the next one answers.
  api().clear_record();
  // The same two APIs with the limits the other way round: now 300 ms end just the one request,
  // and enough budget is left for the next API.
  const ParseTiming request_first{.budget = milliseconds(10000), .request_limit = milliseconds(300)};
  auto found = resolve({entry("/stall", 0), entry("/good", 1)}, kPlay, request_first);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, "https://cdn/x.mp4");
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"/stall", "/good"}));
}

TEST_F(LiveParse, SlowApisShareOneBudget) {
  // Each answers well within its own request limit, but together they take longer than the budget.
  api().on("/slow-fail", Answer::json(testing::parse_fixture("guanjie_doc_fail.json")).delay(milliseconds(400)));
  api().on("/slow-good", Answer::json(testing::parse_fixture("qilin_ok_mp4_string_code.json")).delay(milliseconds(400)));
  // The two delays of 400 ms add up to 800, over the budget of 600. The first API fails at about
  // 400 ms and the second begins with some 200 ms left, too few for its answer. If each API had a
  // budget of its own, the second one would succeed.
  const ParseTiming timing{.budget = milliseconds(600), .request_limit = milliseconds(5000)};
  EXPECT_EQ(resolve({entry("/slow-fail", 0), entry("/slow-good", 1)}, kPlay, timing), std::nullopt);
  // Both were asked, so the null comes from the budget running out during the second request and
  // not from stopping after the first failure.
  EXPECT_EQ(api_paths(), (std::vector<std::string>{"/slow-fail", "/slow-good"}));
}

}  // namespace
}  // namespace kq::parseapi
