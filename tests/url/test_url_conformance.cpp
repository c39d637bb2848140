// The web-platform-tests URL data: every parse case, every host-to-ASCII case, the setters this
// program uses, and UTF-8 percent-encoding of queries.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>

#include "url/fixture_json.h"
#include "url/url.h"

namespace kq::url {
namespace {

using nlohmann::json;
using testing::load_fixture;

using Getter = std::function<std::string(const Url&)>;

// The map is walked in key order, so when several components differ the report names the
// alphabetically first one, hash before href and pathname.
const std::map<std::string, Getter>& getters() {
  static const std::map<std::string, Getter> table = {
      {"href", [](const Url& u) { return u.href(); }},
      {"origin", [](const Url& u) { return u.origin(); }},
      {"protocol", [](const Url& u) { return u.protocol(); }},
      {"username", [](const Url& u) { return u.username(); }},
      {"password", [](const Url& u) { return u.password(); }},
      {"host", [](const Url& u) { return u.host(); }},
      {"hostname", [](const Url& u) { return u.hostname(); }},
      {"port", [](const Url& u) { return u.port(); }},
      {"pathname", [](const Url& u) { return u.pathname(); }},
      {"search", [](const Url& u) { return u.search(); }},
      {"hash", [](const Url& u) { return u.hash(); }},
  };
  return table;
}

// Compares every component the case names; returns a description of the first mismatch.
std::string mismatch(const Url& url, const json& expected) {
  for (const auto& [name, getter] : getters()) {
    // A component the case leaves out is not checked, so a case that names none of these keys
    // counts as a match.
    if (!expected.contains(name)) continue;
    std::string want = expected[name].get<std::string>();
    std::string got = getter(url);
    if (got != want) return name + ": got \"" + got + "\", want \"" + want + "\"";
  }
  return {};
}

// A base may be absent or null, and both mean parsing without one; the is_string test also keeps
// get from throwing on null.
Result<Url> parse_case(const json& c) {
  std::string input = c["input"].get<std::string>();
  if (c.contains("base") && c["base"].is_string()) return Url::parse(input, c["base"].get<std::string>());
  return Url::parse(input);
}

// Mismatches are added as failures without stopping, so one run lists every case that disagrees.
TEST(UrlConformance, EveryParseCaseOfUrlTestData) {
  json cases = load_fixture("urltestdata.json");
  int total = 0, passed = 0;
  for (const json& c : cases) {
    // Entries that are not objects carry no case and are left out of the total.
    if (!c.is_object()) continue;
    ++total;
    std::string input = c["input"].get<std::string>();
    auto parsed = parse_case(c);
    // Without a "failure" member the case is expected to parse, and its components are then
    // compared.
    bool want_failure = c.value("failure", false);
    if (want_failure) {
      if (!parsed.ok()) {
        ++passed;
      } else {
        ADD_FAILURE() << "should fail: \"" << input << "\" gave " << parsed->href();
      }
      continue;
    }
    if (!parsed.ok()) {
      ADD_FAILURE() << "should parse: \"" << input << "\": " << parsed.message();
      continue;
    }
    std::string diff = mismatch(*parsed, c);
    if (diff.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "\"" << input << "\" " << diff;
    }
  }
  std::cout << "urltestdata.json: " << passed << " of " << total << " cases pass\n";
  // An empty or cut-down data file would otherwise pass with hardly a case run.
  EXPECT_GT(total, 800);
}

// Each host is tried inside a whole https address, which sends it through the special-host rules.
TEST(UrlConformance, EveryHostToAsciiCase) {
  json cases = load_fixture("toascii.json");
  int total = 0, passed = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    std::string input = c["input"].get<std::string>();
    auto parsed = Url::parse("https://" + input + "/x");
    // A null output marks a host that must be refused; it is dealt with before the string is read,
    // because get on null throws.
    if (c["output"].is_null()) {
      if (!parsed.ok()) {
        ++passed;
      } else {
        ADD_FAILURE() << "host should fail: \"" << input << "\" gave " << parsed->hostname();
      }
      continue;
    }
    std::string want = c["output"].get<std::string>();
    if (!parsed.ok()) {
      ADD_FAILURE() << "host should parse: \"" << input << "\": " << parsed.message();
    } else if (parsed->hostname() != want || parsed->pathname() != "/x") {
      ADD_FAILURE() << "host \"" << input << "\": got " << parsed->hostname() << ", want " << want;
    } else {
      ++passed;
    }
  }
  std::cout << "toascii.json: " << passed << " of " << total << " cases pass\n";
  EXPECT_GT(total, 0);
}

using Setter = std::function<void(Url&, const std::string&)>;

// Each setter runs on a freshly parsed address, so no case sees the effect of an earlier one.
TEST(UrlConformance, SettersThisProgramUses) {
  const std::map<std::string, Setter> setters = {
      {"pathname", [](Url& u, const std::string& v) { u.set_pathname(v); }},
      {"search", [](Url& u, const std::string& v) { u.set_search(v); }},
      {"hash", [](Url& u, const std::string& v) { u.set_hash(v); }},
  };
  json all = load_fixture("setters_tests.json");
  for (const auto& [attribute, setter] : setters) {
    int total = 0, passed = 0;
    // If the file has no list for this attribute, operator[] yields null and the loop runs zero
    // times; the check on total below then reports it.
    for (const json& c : all[attribute]) {
      ++total;
      std::string href = c["href"].get<std::string>();
      auto parsed = Url::parse(href);
      if (!parsed.ok()) {
        ADD_FAILURE() << "setter base does not parse: " << href;
        continue;
      }
      Url url = *parsed;
      setter(url, c["new_value"].get<std::string>());
      // The expected members usually include href, so damage to other parts of the address shows
      // up as well.
      std::string diff = mismatch(url, c["expected"]);
      if (diff.empty()) {
        ++passed;
      } else {
        ADD_FAILURE() << attribute << " = \"" << c["new_value"].get<std::string>() << "\" on " << href
                      << ": " << diff;
      }
    }
    std::cout << "setters_tests.json " << attribute << ": " << passed << " of " << total << " pass\n";
    EXPECT_GT(total, 0);
  }
}

// The input stands in both the query and the fragment, but only the query is compared, so the
// parser must end it at the "#". The https scheme selects the special-query set.
TEST(UrlConformance, Utf8PercentEncodingOfQueries) {
  json cases = load_fixture("percent-encoding.json");
  int total = 0, passed = 0;
  for (const json& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    std::string input = c["input"].get<std::string>();
    // The output holds one result per text encoding; only the UTF-8 one applies to this parser.
    std::string want = c["output"]["utf-8"].get<std::string>();
    auto parsed = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    if (!parsed.ok()) {
      ADD_FAILURE() << "does not parse: " << input;
    } else if (parsed->query().value_or("") != want) {
      ADD_FAILURE() << "query of \"" << input << "\": got " << parsed->query().value_or("") << ", want "
                    << want;
    } else {
      ++passed;
    }
  }
  std::cout << "percent-encoding.json (utf-8): " << passed << " of " << total << " pass\n";
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace kq::url
