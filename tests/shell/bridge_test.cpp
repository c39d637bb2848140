/*
 * Checks the pieces of the page-to-shell bridge that need no window: reading a call's envelope,
 * making and comparing the invoke key, and building the injected script. The envelope cases run
 * from one table through a single loop, so a new layout rule needs only a new row. The other tests
 * call their functions directly and share no state.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/bridge.h"
#include "shell/shell.h"

namespace kq::shell::detail {
namespace {

// One row of the table: name labels a failure, and key, command and args are compared only when ok
// is true, so refused rows leave them empty.
struct EnvelopeCase {
  const char* name;
  std::string body;
  bool ok;
  std::string key, command, args;
};

TEST(Envelope, ReadsTheBridgeLayoutAndRefusesAnythingElse) {
  const std::vector<EnvelopeCase> cases = {
      {"plain", R"({"key":"k1","cmd":"version","args":{}})", true, "k1", "version", "{}"},
      {"args kept verbatim", R"({"key":"k","cmd":"browse","args":{"a":"}","b":[1,{"c":2}]}})", true,
       "k", "browse", R"({"a":"}","b":[1,{"c":2}]})"},
      {"escapes", R"({"key":"a\"b\\c\/","cmd":"x\n\t\u00e9","args":null})", true, "a\"b\\c/",
       "x\n\t\xC3\xA9", "null"},
      {"surrogate pair", R"({"key":"k","cmd":"\ud83d\ude00","args":[]})", true, "k",
       "\xF0\x9F\x98\x80", "[]"},
      {"raw utf-8", "{\"key\":\"k\",\"cmd\":\"\xE6\x92\xAD\",\"args\":{}}", true, "k", "\xE6\x92\xAD",
       "{}"},
      {"lone high surrogate", R"({"key":"k","cmd":"\ud83d","args":{}})", false, "", "", ""},
      {"lone low surrogate", R"({"key":"k","cmd":"\ude00x","args":{}})", false, "", "", ""},
      {"bad escape", R"({"key":"k","cmd":"\x41","args":{}})", false, "", "", ""},
      {"short unicode escape", R"({"key":"k","cmd":"\u12","args":{}})", false, "", "", ""},
      {"control character", "{\"key\":\"k\",\"cmd\":\"a\nb\",\"args\":{}}", false, "", "", ""},
      {"members reordered", R"({"cmd":"version","key":"k","args":{}})", false, "", "", ""},
      {"missing args", R"({"key":"k","cmd":"version"})", false, "", "", ""},
      {"empty args", R"({"key":"k","cmd":"version","args":})", false, "", "", ""},
      {"unterminated", R"({"key":"k","cmd":"version","args":{})", false, "", "", ""},
      {"args with a quoted bracket", R"({"key":"k","cmd":"c","args":{"a":"]\"}"}})", true, "k", "c",
       R"({"a":"]\"}"})"},
      {"args two values", R"({"key":"k","cmd":"c","args":{}{}})", false, "", "", ""},
      {"args mismatched", R"({"key":"k","cmd":"c","args":{"a":[}})", false, "", "", ""},
      {"args open string", R"({"key":"k","cmd":"c","args":"abc})", false, "", "", ""},
      {"key not a string", R"({"key":1,"cmd":"version","args":{}})", false, "", "", ""},
      {"blank", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = parse_envelope(c.body);
    ASSERT_EQ(env.ok(), c.ok);
    if (!c.ok) {
      // Every refusal carries the same text, whatever the reason.
      EXPECT_EQ(env.message(), kBadCallMessage);
      continue;
    }
    EXPECT_EQ(env->key, c.key);
    EXPECT_EQ(env->command, c.command);
    EXPECT_EQ(env->args, c.args);
  }
}

TEST(InvokeKey, IsTwentyZ85CharactersFreshEachTime) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto key = make_invoke_key();
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->size(), 20u);
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    seen.insert(*key);
  }
  // A set keeps no duplicates, so a repeated key would leave fewer than eight entries.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(InvokeKey, ComparisonNeedsEveryByte) {
  EXPECT_TRUE(same_key("abcdefghij0123456789", "abcdefghij0123456789"));
  // The unequal pairs differ by a missing last byte, by case in the first byte, by the last byte
  // alone, and by an empty side.
  EXPECT_FALSE(same_key("abcdefghij0123456789", "abcdefghij012345678"));
  EXPECT_FALSE(same_key("abcdefghij0123456789", "Abcdefghij0123456789"));
  EXPECT_FALSE(same_key("abcdefghij0123456789", "abcdefghij0123456788"));
  EXPECT_FALSE(same_key("", "x"));
}

TEST(BridgeScript, CarriesTheKeyOnlyInsideTheScript) {
  const std::string script = bridge_script("KEY-0123456789abcdef");
  EXPECT_NE(script.find("'KEY-0123456789abcdef'"), std::string::npos);
  // The placeholder must be gone from the finished script.
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
  EXPECT_NE(script.find(std::string(kBridgeObject)), std::string::npos);
}

}  // namespace
}  // namespace kq::shell::detail
