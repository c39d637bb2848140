/*
 * Feeds tables of inputs to the parseapi functions and compares each result with an expected
 * string or flag. The tests follow one exchange: an address is percent-encoded into a template,
 * the filled address is checked, the reply body is read and its code judged, and the play address
 * it names is checked and sorted by kind. Playlist text and the final JSON answer come last. The
 * tests share no state, but those for the two path predicates need a parsed url::Url, so they
 * first pass their text through check_play_url.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/write.h"
#include "parseapi/parseapi.h"

namespace kq::parseapi {
namespace {

// Encoding works on bytes, not characters: 第 is three bytes in UTF-8 and becomes %E7%AC%AC. A
// percent sign is encoded too, so "%41" turns into "%2541" and one decoding gives back the exact
// input. A space becomes %20, not a plus sign.
TEST(EncodePlayAddress, EveryByteButTheUnreservedOnesIsEncoded) {
  struct Case {
    std::string address;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"https://a.test/v/1.m3u8?x=1&y=2#t",
       "https%3A%2F%2Fa.test%2Fv%2F1.m3u8%3Fx%3D1%26y%3D2%23t"},
      {"a b", "a%20b"},
      {" lead and trail ", "%20lead%20and%20trail%20"},
      {"第1集", "%E7%AC%AC1%E9%9B%86"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"%41+!*'()", "%2541%2B%21%2A%27%28%29"},
      {"\t\n", "%09%0A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_play_address(c.address), c.encoded) << c.address;
}

// The placeholder is matched exactly: "{URL}" and an unclosed "{url" stay as they are, and a
// template without a placeholder comes back unchanged. Blanks around the template are not trimmed
// here.
TEST(FillTemplate, EveryPlaceholderGetsTheEncodedAddress) {
  struct Case {
    std::string template_text;
    std::string address;
    std::string filled;
  };
  // In the second row the address "a&b" goes in as "a%26b", so its ampersand cannot start a new
  // query parameter, while the template's own "&k=1" stays a separator.
  const std::vector<Case> cases = {
      {"https://jx.test/?url={url}", "http://v.test/a b.m3u8",
       "https://jx.test/?url=http%3A%2F%2Fv.test%2Fa%20b.m3u8"},
      {"https://jx.test/{url}/x?u={url}&k=1", "a&b", "https://jx.test/a%26b/x?u=a%26b&k=1"},
      {"https://jx.test/fixed", "http://v.test/1.m3u8", "https://jx.test/fixed"},
      {"{url}", "#", "%23"},
      {"https://jx.test/?u={URL}&v={url", "x", "https://jx.test/?u={URL}&v={url"},
      {" https://jx.test/?url={url} ", "1", " https://jx.test/?url=1 "},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_template(c.template_text, c.address), c.filled) << c.template_text;
}

// Two failures are told apart: text that does not parse as a full address with a host gives
// kBadTemplate, and an address that parses but has another scheme gives kTemplateScheme.
TEST(CheckApiAddress, OnlyHttpAndHttpsAddressesAreRequested) {
  struct Case {
    std::string filled;
    std::string outcome;  // the href, or the failure text
  };
  const std::vector<Case> cases = {
      {"https://JX.test/?url=a%20b", "https://jx.test/?url=a%20b"},
      {"http://jx.test:8080/p?v=1", "http://jx.test:8080/p?v=1"},
      {"", kBadTemplate},
      {"jx.test/?url=1", kBadTemplate},
      {"http://", kBadTemplate},
      {"https://exa mple.test/", kBadTemplate},
      {"file:///etc/passwd", kTemplateScheme},
      {"ftp://jx.test/x", kTemplateScheme},
      {"javascript:alert(1)", kTemplateScheme},
  };
  for (const Case& c : cases) {
    Result<url::Url> r = check_api_address(c.filled);
    // Success and failure share one expected string, so a row that fails for the wrong reason is
    // caught as well.
    EXPECT_EQ(r ? r->href() : r.message(), c.outcome) << c.filled;
  }
}

// Surrounding blanks are trimmed, including the ideographic space U+3000, and the href is the
// normalized form: the host is lower case, the default port 443 is dropped and "/a/../b.m3u8"
// becomes "/b.m3u8". Every refusal gives the same text. A password with an empty user name still
// counts as user information.
TEST(CheckPlayUrl, HttpOrHttpsWithAHostAndNoUserInformation) {
  struct Case {
    std::string text;
    std::string outcome;  // the href, or the failure text
  };
  const std::vector<Case> cases = {
      {"https://cdn/x/y.m3u8", "https://cdn/x/y.m3u8"},
      {"  https://CDN.test:443/a/../b.m3u8\t\n", "https://cdn.test/b.m3u8"},
      {"\u3000http://v.test/1.mp4\u3000", "http://v.test/1.mp4"},
      {"http://v.test:8080/p?q=1#f", "http://v.test:8080/p?q=1#f"},
      {"", kBadPlayUrl},
      {"播放失败", kBadPlayUrl},
      {"//v.test/1.m3u8", kBadPlayUrl},
      {"ftp://v.test/1.mp4", kBadPlayUrl},
      {"blob:https://v.test/1", kBadPlayUrl},
      {"http://user@v.test/1.m3u8", kBadPlayUrl},
      {"http://:secret@v.test/1.m3u8", kBadPlayUrl},
      {"http://", kBadPlayUrl},
  };
  for (const Case& c : cases) {
    Result<url::Url> r = check_play_url(c.text);
    EXPECT_EQ(r ? r->href() : r.message(), c.outcome) << c.text;
  }
}

// The outcome of reading a body and checking its code: "ok url|type" or the failure text.
std::string reply_outcome(std::string_view body) {
  // Reading comes before judging the code, so a malformed body gives its own failure text and
  // never a "code=" one.
  Result<ParseResp> r = read_parse_resp(body);
  if (!r) return r.message();
  if (!code_is_ok(r->code)) return code_failure(*r);
  // Members the reply left out are empty strings here, so the body [200] gives "ok |".
  return "ok " + r->url + "|" + r->type;
}

// A reply is an object, or an array of one to four items in the order code, msg, url, type. A
// repeated known member is refused even when both values agree, while unknown members may repeat
// and hold anything. The other known members must be strings, but code may be any JSON value: it
// only has to be present, and its value is judged later.
TEST(ReadParseResp, RepliesAreReadStrictlyAndTheCodeMustBe200) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  // Only the number 200 and the string "200" pass. 2e2 is read as a floating number, so it fails
  // and is shown as 200.0. Strings keep their quotes in the failure text, which tells "0" from 0,
  // and a missing or empty msg leaves the space after the code.
  const std::vector<Case> cases = {
      {R"({"code":200,"type":"m3u8","url":"https://cdn/x/y.m3u8"})", "ok https://cdn/x/y.m3u8|m3u8"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF \r\n\t{\"code\":\"200\",\"url\":\"u\"}\n ", "ok u|"},
      {R"({"url":"u","code":200,"msg":"m","time":[1,{"deep":null}],"KFZ":"x","KFZ":1})", "ok u|"},
      {R"(["200","m","u","mp4"])", "ok u|mp4"},
      {R"([200])", "ok |"},
      {R"(["200","m","u","mp4","extra"])", kNotJson},
      {R"([])", kNotJson},
      {R"({"msg":"no code"})", kNotJson},
      {R"({"code":200,"url":"a","url":"b"})", kNotJson},
      {R"({"code":200,"code":200})", kNotJson},
      {R"({"code":200,"url":null})", kNotJson},
      {R"({"code":200,"msg":0})", kNotJson},
      {R"({"code":200,"type":["m3u8"]})", kNotJson},
      {R"({"code":200} x)", kNotJson},
      {R"({"code":200}{"code":200})", kNotJson},
      {"<html>502 Bad Gateway</html>", kNotJson},
      {"", kNotJson},
      {"\"200\"", kNotJson},
      {"x\xEF\xBB\xBF{\"code\":200}", kNotJson},
      {R"({"code":200.0,"msg":"m"})", "code=200.0 m"},
      {R"({"code":2e2,"msg":"m"})", "code=200.0 m"},
      {R"({"code":"200 ","msg":"m"})", "code=\"200 \" m"},
      {R"({"code":201})", "code=201 "},
      {R"({"code":-200,"msg":""})", "code=-200 "},
      {R"({"code":0,"msg":"解析失败"})", "code=0 解析失败"},
      {R"({"code":"0","msg":"解析失败"})", "code=\"0\" 解析失败"},
      {R"({"code":null,"msg":" spaced  msg "})", "code=null  spaced  msg "},
      {R"({"code":true})", "code=true "},
      {R"({"code":{"v": [1, "a"]},"msg":"m"})", "code={\"v\":[1,\"a\"]} m"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_outcome(c.body), c.outcome) << c.body;
}

TEST(CodeFailure, TheSiteMessageIsKeptWhole) {
  // Long enough that shortening the message would show in the comparison below.
  const std::string msg(300, 'm');
  Result<ParseResp> r = read_parse_resp(R"({"code":404,"msg":")" + msg + "\"}");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(code_failure(*r), "code=404 " + msg);
}

// A known path ending decides first, so "a.m3u8" is not direct even with type "mp4", and "X.MP4"
// is direct even with type "m3u8". The type counts only when the path ending says nothing, as in
// "/play?id=1"; it ignores case but is not trimmed, so " mp4" does not match. Query and fragment
// never count as the ending.
TEST(IsDirectFile, PathEndingFirstThenType) {
  struct Case {
    std::string address;
    std::string type;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"https://cdn/x.mp4", "", true},
      {"https://cdn/X.MP4", "m3u8", true},
      {"https://cdn/a.WebM", "", true},
      {"https://cdn/a.m4v", "hls", true},
      {"https://cdn/a.m3u8", "mp4", false},
      {"https://cdn/a.M3U8", "MP4", false},
      {"https://cdn/play?id=1", "MP4", true},
      {"https://cdn/play?id=1", "mp4", true},
      {"https://cdn/play?id=1", " mp4", false},
      {"https://cdn/play?id=1", "", false},
      {"https://cdn/play?id=1", "flv", false},
      {"https://cdn/a.m3u8?f=x.mp4", "", false},
      {"https://cdn/a.mp4?f=x.m3u8", "", true},
      {"https://cdn/a#x.mp4", "", false},
      {"https://cdn/a.mp4/", "", false},
  };
  for (const Case& c : cases) {
    Result<url::Url> u = check_play_url(c.address);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(is_direct_file(*u, c.type), c.direct) << c.address << " type " << c.type;
  }
}

// Only the path is looked at, so "index.m3u8" inside a query does not count, and neither does a
// path with a slash after the ending.
TEST(PathEndsWithM3u8, CaseAndQueryDoNotMatter) {
  struct Case {
    std::string address;
    bool hls;
  };
  const std::vector<Case> cases = {
      {"https://v.test/a/index.m3u8", true},
      {"https://v.test/a/INDEX.M3U8?token=1#t", true},
      {"https://v.test/a/index.mp4", false},
      {"https://v.test/play?u=index.m3u8", false},
      {"https://v.test/index.m3u8/", false},
  };
  for (const Case& c : cases) {
    Result<url::Url> u = check_play_url(c.address);
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(path_ends_with_m3u8(*u), c.hls) << c.address;
  }
}

// After any leading byte order marks and blanks, the first line must be #EXTM3U, with nothing but
// blanks after it. Some later line must then start with "#EXTINF:" or "#EXT-X-STREAM-INF:", in
// this exact case, with the colon and without indentation. A target duration alone is not enough.
TEST(CheckedPlaylist, HeaderFirstAndAMediaOrVariantLine) {
  struct Case {
    std::string body;
    std::string outcome;  // the kept text, or the failure text
  };
  const std::string media = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n0.ts\n";
  const std::string master = "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1280000\r\nlow.m3u8\r\n";
  // Only what precedes the header is cut from the kept text; line endings and trailing blanks
  // survive, as the third row shows by keeping its final "  \n".
  const std::vector<Case> cases = {
      {media, media},
      {master, master},
      {"\xEF\xBB\xBF\xEF\xBB\xBF \r\n\t" + media + "  \n", media + "  \n"},
      {"  #EXTM3U  \n#EXTINF:4,\na.ts", "#EXTM3U  \n#EXTINF:4,\na.ts"},
      {"#EXTM3U\r\n#EXTINF:4,\r\na.ts\r\n", "#EXTM3U\r\n#EXTINF:4,\r\na.ts\r\n"},
      {"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n", kNotHls},
      {"#EXTM3U", kNotHls},
      {"", kNotHls},
      {"x#EXTM3U\n#EXTINF:4,\na.ts", kNotHls},
      {"\xEF\xBB\xBFx\n#EXTM3U\n#EXTINF:4,\na.ts", kNotHls},
      {"#EXTM3U\n #EXTINF:4,\na.ts", kNotHls},
      {"#EXTM3U\n#extinf:4,\na.ts", kNotHls},
      {"#EXTM3U\n#EXTINF 4\na.ts", kNotHls},
      {"#EXTM3U #EXTINF:4,\na.ts", kNotHls},
      {"#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXTM3U\n", kNotHls},
      {"<html>#EXTM3U\n#EXTINF:4,</html>", kNotHls},
  };
  for (const Case& c : cases) {
    Result<std::string> r = checked_playlist(c.body);
    EXPECT_EQ(r ? *r : r.message(), c.outcome) << c.body;
  }
}

// Comparing the compact text also fixes the member order, url before manifest. A missing manifest
// is written as null rather than left out.
TEST(ParsedAnswer, BothMembersAlwaysPresent) {
  EXPECT_EQ(json::write_compact(parsed_answer(Parsed{"https://cdn/x.mp4", std::nullopt})),
            R"({"url":"https://cdn/x.mp4","manifest":null})");
  EXPECT_EQ(json::write_compact(parsed_answer(Parsed{"https://cdn/y.m3u8", "#EXTM3U\n"})),
            R"({"url":"https://cdn/y.m3u8","manifest":"#EXTM3U\n"})");
  // With no parsed result the whole answer is null, not an object with null members.
  EXPECT_TRUE(parsed_answer(std::nullopt).is_null());
}

}  // namespace
}  // namespace kq::parseapi
