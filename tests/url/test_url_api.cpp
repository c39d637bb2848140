// The parts of the URL library that the conformance data does not reach: the encode-set helper,
// form pairs, the query/path/fragment edits the catalogue code makes, and odd byte input.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "url/form_urlencoded.h"
#include "url/host.h"
#include "url/odd_urls.h"
#include "url/percent_encode.h"
#include "url/url.h"

namespace kq::url {
namespace {

struct EncodeCase {
  std::string input;
  EncodeSet set;
  bool space_as_plus;
  std::string expected;
};

// The same character is tried under several sets because they differ in single bytes: ' stays in a
// query but becomes %27 in a special query, and ~ stays under unreserved but becomes %7E in a
// form, while * does the opposite. The last input gives its length of 4, since a plain literal
// would end at the NUL byte.
TEST(PercentEncode, EncodesExactlyTheBytesOfEachSet) {
  const std::vector<EncodeCase> cases = {
      {"a b/c", EncodeSet::unreserved, false, "a%20b%2Fc"},
      {"中", EncodeSet::unreserved, false, "%E4%B8%AD"},
      {"~.-_AZaz09", EncodeSet::unreserved, false, "~.-_AZaz09"},
      {"!*'()%", EncodeSet::unreserved, false, "%21%2A%27%28%29%25"},
      {"https://h/p?x=1&y", EncodeSet::unreserved, false, "https%3A%2F%2Fh%2Fp%3Fx%3D1%26y"},
      {"a b+c&d=e~*", EncodeSet::form_urlencoded, true, "a+b%2Bc%26d%3De%7E*"},
      {"a b", EncodeSet::form_urlencoded, false, "a%20b"},
      {"/:?#{}", EncodeSet::path, false, "/:%3F%23%7B%7D"},
      {"'#", EncodeSet::query, false, "'%23"},
      {"'#", EncodeSet::special_query, false, "%27%23"},
      {"`<", EncodeSet::fragment, false, "%60%3C"},
      {"u@x:y|", EncodeSet::userinfo, false, "u%40x%3Ay%7C"},
      {"$,&", EncodeSet::component, false, "%24%2C%26"},
      {std::string("\x7F\0 ~", 4), EncodeSet::c0_control, false, "%7F%00 ~"},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(percent_encode(c.input, c.set, c.space_as_plus), c.expected) << "input: " << c.input;
  }
}

// In "%%41" the first percent sign is followed by "%4", which is not two hex digits, so it is kept
// and decoding goes on with %41, giving "%A". A plus sign stays a plus here; only the form parser
// turns it into a space.
TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%41%zz%4", "A%zz%4"}, {"%e4%b8%AD", "中"}, {"%", "%"}, {"%%41", "%A"},
      {"100%", "100%"},       {"a+b", "a+b"},      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode(input), expected) << input;
}

// Empty pieces between ampersands give no pair, a piece without an equals sign gets an empty
// value, and only the first equals sign splits, so "a=b=c" is a with "b=c". Plus signs become
// spaces before the escapes are decoded, which is why "%2B+" ends as a plus and a space. In the
// "bad" case FF and the cut-off sequence E4 B8 each yield one U+FFFD.
TEST(FormUrlencoded, ParsesLikeSearchParams) {
  struct Case {
    std::string query;
    std::vector<QueryPair> expected;
  };
  const std::vector<Case> cases = {
      {"a=1&&b=2+3&c", {{"a", "1"}, {"b", "2 3"}, {"c", ""}}},
      {"=x&y=&&", {{"", "x"}, {"y", ""}}},
      {"at=xml&AT=json", {{"at", "xml"}, {"AT", "json"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"wd=%zz%E4%B8%AD%2B+", {{"wd", "%zz中+ "}}},
      {"bad=%FF%E4%B8", {{"bad", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_form_urlencoded(c.query), c.expected) << c.query;
}

// The value "%41" must be written with its percent sign escaped, or it would read back as "A". A
// round trip alone would accept any reversible format, so the last check pins the exact text.
TEST(FormUrlencoded, SerialisesAndReadsBack) {
  const std::vector<std::vector<QueryPair>> tables = {
      {{"a b", "c&d"}, {"中", "~*"}},
      {{"", ""}, {"=", "+"}, {"%", "%41"}},
      {{"wd", "Hello, 世界! (1+1=2)"}},
  };
  for (const auto& pairs : tables) {
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
  }
  EXPECT_EQ(serialize_form_urlencoded({{"a b", "c&d"}, {"中", "~*"}}), "a+b=c%26d&%E4%B8%AD=%7E*");
}

std::string trim_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The path is trimmed in its encoded form, so the %2F in "/%2F/" survives and only the literal
// slash after it goes. The query is left alone, even an empty one: "x/?" becomes "x?".
TEST(UrlEdits, PathWithoutTrailingSlashesAndNoFragment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP://Example.COM:80/api.php/provide/vod///?ac=list#top", "http://example.com/api.php/provide/vod?ac=list"},
      {"https://a.example:443///", "https://a.example/"},
      {"https://a.example/x/?", "https://a.example/x?"},
      {"foo://host/a//", "foo://host/a"},
      {"http://h/%2F/", "http://h/%2F"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << input;
    url->set_pathname(trim_trailing_slashes(url->pathname()));
    url->remove_fragment();
    EXPECT_EQ(url->href(), expected) << input;
  }
}

// No value removes the query with its question mark, while an empty string leaves a bare "?".
// Escapes already present, such as %20, are not encoded again, and a "#" becomes %23 so that it
// cannot start a fragment. The quote is encoded for http but not for foo. In the data case the
// spaces before "?q" would end the address once the query is gone, so they are dropped.
TEST(UrlEdits, SetQueryKeepsSerialisedPiecesAndEncodesTheRest) {
  struct Case {
    std::string href;
    std::optional<std::string> query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"http://h/p?old=1#f", "key=abc&ac=videolist&wd=a%20b%2Fc", "http://h/p?key=abc&ac=videolist&wd=a%20b%2Fc#f"},
      {"http://h/p?old=1", std::nullopt, "http://h/p"},
      {"http://h/p", "", "http://h/p?"},
      {"http://h/p", "a b'<#", "http://h/p?a%20b%27%3C%23"},
      {"foo://h/p", "a'", "foo://h/p?a'"},
      {"data:x  ?q", std::nullopt, "data:x"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.href);
    ASSERT_TRUE(url.ok()) << c.href;
    url->set_query(c.query);
    EXPECT_EQ(url->href(), c.expected) << c.href;
    // Parsing the edited address again shows that the edit left a normal form which a later parse
    // does not change.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), url->href());
  }
}

// A password alone counts as credentials, but an empty part before "@" does not. A port is
// reported only when it differs from the scheme's default, so 443 on https vanishes and 80 stays.
// The file address has a host although it is empty; mailto has none.
TEST(UrlRecord, CredentialsPortsAndHosts) {
  struct Case {
    std::string input;
    bool credentials;
    std::optional<std::uint16_t> port;
    bool host;
  };
  const std::vector<Case> cases = {
      {"http://u:p@x/", true, std::nullopt, true},
      {"http://:p@x:8080/", true, 8080, true},
      {"http://@x/", false, std::nullopt, true},
      {"https://x:443/", false, std::nullopt, true},
      {"https://x:80/", false, 80, true},
      {"mailto:a@b", false, std::nullopt, false},
      {"file:///tmp/x", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(url->has_credentials(), c.credentials) << c.input;
    EXPECT_EQ(url->port_number(), c.port) << c.input;
    EXPECT_EQ(url->has_host(), c.host) << c.input;
  }
}

// U+FFFD appears in the results as its UTF-8 bytes, %EF%BF%BD. The cut-off E4 B8 counts as one
// error, while C0 can never start a sequence, so C0 80 counts as two.
TEST(UrlParse, IllFormedUtf8BecomesReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"http://example.com/\xFF", "http://example.com/%EF%BF%BD"},
      {"http://example.com/?\xE4\xB8", "http://example.com/?%EF%BF%BD"},
      {"http://example.com/#\xC0\x80", "http://example.com/#%EF%BF%BD%EF%BF%BD"},
  };
  for (const auto& [input, expected] : ok) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->href(), expected);
  }
  // In a host the replacement character is an error, as is a NUL; the length of 11 keeps the text
  // after the NUL in the second input.
  EXPECT_FALSE(Url::parse("http://\xFF.example/").ok());
  EXPECT_FALSE(Url::parse(std::string("http://a\0b/", 11)).ok());
}

// The message has to mention the base so that a caller can tell which argument was at fault. In
// the good case "d" is dropped as the last segment and ".." removes "c", leaving /a/b.
TEST(UrlParse, BaseThatDoesNotParseFailsTheCall) {
  auto url = Url::parse("x", std::string_view("not a url"));
  ASSERT_FALSE(url.ok());
  EXPECT_NE(url.message().find("base"), std::string::npos);
  auto relative = Url::parse("../b?q#f", std::string_view("http://h/a/c/d"));
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(relative->href(), "http://h/a/b?q#f");
}

TEST(UrlParse, HrefOfEveryOddAddressReadsBackUnchanged) {
  for (const std::string& input : testing::odd_urls()) {
    auto first = Url::parse(input);
    // Addresses that do not parse are passed over, since this test is only about hrefs that exist.
    if (!first.ok()) continue;
    auto second = Url::parse(first->href());
    ASSERT_TRUE(second.ok()) << first->href();
    EXPECT_EQ(second->href(), first->href()) << input;
  }
}

TEST(HostParse, SpecialAndOpaqueRules) {
  struct Case {
    std::string input;
    bool special;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"EXAMPLE.com", true, "example.com"},
      {"EXAMPLE.com", false, "EXAMPLE.com"},
      {"b\xC3\xBC" "cher.example", true, "xn--bcher-kva.example"},
      {"b\xC3\xBC" "cher", false, "b%C3%BCcher"},
      {"0x7f.1", true, "127.0.0.1"},
      {"0x7f.1", false, "0x7f.1"},
      {"%41.com", true, "a.com"},
      {"a%", false, "a%"},
      {"a%25", true, std::nullopt},
      {"[::FFFF:1.2.3.4]", false, "[::ffff:102:304]"},
      {"[1::2::3]", true, std::nullopt},
      {"a b", false, std::nullopt},
      {"1.2.3.4.5", true, std::nullopt},
      {"999999999999", true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto host = parse_host(c.input, c.special);
    if (c.expected) {
      ASSERT_TRUE(host.ok()) << c.input << ": " << host.message();
      EXPECT_EQ(*host, *c.expected) << c.input;
    } else {
      EXPECT_FALSE(host.ok()) << c.input << " gave " << *host;
    }
  }
}

}  // namespace
}  // namespace kq::url
