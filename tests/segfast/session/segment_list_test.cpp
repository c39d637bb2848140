// The argument checks of seg_begin: the address lists at their limits and the forms of `support`.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "segfast/session/segment_list.h"
#include "segfast/session/support_urls.h"

namespace kq::segfast {
namespace {

// An http address of exactly `bytes` bytes.
std::string address_of(std::size_t bytes) {
  // The prefix itself is 17 bytes, so `bytes` must be at least 17. A smaller value would cut the
  // host off instead of padding the path.
  std::string a = "http://a.example/";
  a.resize(bytes, 'x');
  return a;
}

std::vector<std::string> copies(std::size_t n, const std::string& address) { return std::vector<std::string>(n, address); }

// `expected` holds nullopt for an accepted list and otherwise the exact refusal text, so a row
// that breaks two rules also fixes which check answers first.
struct ListCase {
  const char* what;
  std::vector<std::string> urls;
  std::uint64_t start;
  std::optional<std::string> expected;
};

TEST(CheckSegmentList, LimitsAndAddressForms) {
  const std::string small = "http://cdn.example/seg/0.ts";
  const std::string range = kInvalidRange;
  const std::string address = kInvalidAddress;
  // 1,024 addresses of 8,192 bytes are exactly 8 MiB.
  std::vector<std::string> eight_mib = copies(1024, address_of(8192));
  // Only the last address grows, giving 1,023 * 8,192 + 8,193 = 8,388,609 bytes. At 8,193 bytes it
  // is still far below the 16,384 allowed for one address, so only the total can refuse this list.
  std::vector<std::string> over_eight_mib = eight_mib;
  over_eight_mib.back() = address_of(8193);
  std::vector<std::string> bad_after_good = {small, small, "ftp://cdn.example/1.ts", "not a url"};

  // The range rows cover both the count of the list and the start, which must be below the count:
  // 19,999 is the last valid start for 20,000 addresses. The row with one ftp address and start 1
  // breaks both rules and must give the range text.
  const std::vector<ListCase> cases = {
      {"one address", {small}, 0, std::nullopt},
      {"https", {"https://cdn.example/a.ts?x=1"}, 0, std::nullopt},
      {"an IPv4 host with a port", {"http://127.0.0.1:8080/a.ts"}, 0, std::nullopt},
      {"empty list", {}, 0, range},
      {"20,000 from 19,999", copies(20000, small), 19999, std::nullopt},
      {"20,001", copies(20001, small), 0, range},
      {"start equal to the count", copies(3, small), 3, range},
      {"start far past the end", copies(3, small), ~std::uint64_t{0}, range},
      {"range checked before addresses", {"ftp://x/"}, 1, range},
      {"16,384 bytes", {address_of(16384)}, 0, std::nullopt},
      {"16,385 bytes", {address_of(16385)}, 0, address},
      {"exactly 8 MiB in all", eight_mib, 0, std::nullopt},
      {"one byte over 8 MiB", over_eight_mib, 0, address},
      {"ftp", {"ftp://cdn.example/a.ts"}, 0, address},
      {"file", {"file:///tmp/a.ts"}, 0, address},
      {"upper-case scheme is read as http", {"HTTP://cdn.example/a.ts"}, 0, std::nullopt},
      {"user name", {"http://user@cdn.example/a.ts"}, 0, address},
      {"user name and password", {"http://user:pw@cdn.example/a.ts"}, 0, address},
      {"password with an empty user", {"http://:pw@cdn.example/a.ts"}, 0, address},
      {"no host", {"http:///"}, 0, address},
      {"not a URL", {"seg/0.ts"}, 0, address},
      {"an opaque scheme", {"data:text/plain,x"}, 0, address},
      {"the first bad address ends the check", bad_after_good, 0, address},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(check_segment_list(c.urls, c.start), c.expected) << c.what;
  }
}

TEST(CheckSegmentList, LimitsComeFromTheTiming) {
  SegTiming timing;
  timing.max_list = 2;
  timing.max_address = 30;
  timing.max_list_bytes = 50;
  const std::string a25(address_of(25));
  // Every limit is met exactly: two addresses, 25 + 25 = 50 bytes, and start 1 as the last index.
  EXPECT_EQ(check_segment_list({a25, a25}, 1, timing), std::nullopt);
  // Three addresses exceed the count and, at 75 bytes, the total as well; the range text shows
  // that the count is checked first.
  EXPECT_EQ(check_segment_list({a25, a25, a25}, 0, timing), std::string(kInvalidRange));
  EXPECT_EQ(check_segment_list({address_of(31)}, 0, timing), std::string(kInvalidAddress));
  // Each address fits in 30 bytes, but 25 + 26 = 51 passes the total of 50.
  EXPECT_EQ(check_segment_list({a25, address_of(26)}, 0, timing), std::string(kInvalidAddress));
}

struct SupportCase {
  const char* text;
  bool accepted;
  std::vector<std::string> keys;
  std::vector<std::string> inits;
};

TEST(SupportUrlsArgument, ObjectArrayAndRefusedForms) {
  // An object needs both names exactly once, in either order, and other names are ignored. An
  // array needs exactly two lists, with the keys first.
  const std::vector<SupportCase> cases = {
      {R"(null)", true, {}, {}},
      {R"({"keys":["http://k/1"],"inits":["http://i/1"]})", true, {"http://k/1"}, {"http://i/1"}},
      {R"({"inits":[],"keys":[]})", true, {}, {}},
      {R"({"keys":["http://k/1"],"inits":[],"extra":{"any":[1,2]}})", true, {"http://k/1"}, {}},
      {R"([["http://k/1"],["http://i/1","http://i/2"]])", true, {"http://k/1"}, {"http://i/1", "http://i/2"}},
      {R"([[],[]])", true, {}, {}},
      {R"({"keys":["http://k/1"]})", false, {}, {}},
      {R"({"inits":[]})", false, {}, {}},
      {R"({"keys":[],"keys":[],"inits":[]})", false, {}, {}},
      {R"({"keys":null,"inits":[]})", false, {}, {}},
      {R"({"keys":[1],"inits":[]})", false, {}, {}},
      {R"([["http://k/1"]])", false, {}, {}},
      {R"([[],[],[]])", false, {}, {}},
      {R"([])", false, {}, {}},
      {R"("http://k/1")", false, {}, {}},
      {R"(true)", false, {}, {}},
      {R"(7)", false, {}, {}},
  };
  for (const SupportCase& c : cases) {
    Result<std::optional<SupportUrls>> read = json::read<std::optional<SupportUrls>>(c.text);
    // This must be an ASSERT, because the lines below read the value, which exists only after a
    // successful read.
    ASSERT_EQ(read.ok(), c.accepted) << c.text;
    if (!c.accepted) continue;
    // `null` reads successfully as an empty optional, which becomes two empty lists here.
    const SupportUrls got = read->value_or(SupportUrls{});
    EXPECT_EQ(got.keys, c.keys) << c.text;
    EXPECT_EQ(got.inits, c.inits) << c.text;
  }
}

}  // namespace
}  // namespace kq::segfast
