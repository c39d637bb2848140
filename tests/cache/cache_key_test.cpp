/*
 * Pins down two kinds of key: the exact text that cache_key builds from a source and a request,
 * and the equality and hashing of source_key. Expected texts are written out in full, so a change
 * of order, separator or format label fails here.
 */
#include "cache/cache_key.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace kq::cache {
namespace {

using store::Source;
using store::SourceFormat;

// Sets the three fields these keys are tested on and leaves the others, such as enabled and label,
// at their defaults.
Source src(std::string name, std::string api, SourceFormat format) {
  Source s;
  s.name = std::move(name);
  s.api = std::move(api);
  s.format = format;
  return s;
}

TEST(CacheKey, JoinsNameFormatApiAcAndRawParameters) {
  struct Case {
    const char* name;
    Source source;
    std::string ac;
    std::vector<std::pair<std::string, std::string>> params;
    std::string want;
  };
  // The parts are joined by "|", and each parameter adds "|name=value" in the order given. Without
  // parameters the key ends at the ac value, with no trailing separator. Spaces, slashes and
  // Chinese text go in unescaped.
  const Case cases[] = {
      {"home list", src("a", "http://x/api.php", SourceFormat::auto_), "list", {{"pg", "1"}},
       "a|自动|http://x/api.php|list|pg=1"},
      {"search value not encoded", src("b", "http://x/", SourceFormat::json), "videolist", {{"wd", "a b/中"}},
       "b|JSON|http://x/|videolist|wd=a b/中"},
      {"detail", src("c", "http://x/", SourceFormat::xml), "detail", {{"ids", "42"}}, "c|XML|http://x/|detail|ids=42"},
      {"no parameters", src("d", "u", SourceFormat::auto_), "list", {}, "d|自动|u|list"},
      {"api not trimmed", src("e", " http://x/ ", SourceFormat::auto_), "list", {}, "e|自动| http://x/ |list"},
      {"several parameters in order", src("f", "u", SourceFormat::auto_), "videolist", {{"t", "5"}, {"pg", "2"}},
       "f|自动|u|videolist|t=5|pg=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_key(c.source, c.ac, c.params), c.want) << c.name;
}

TEST(CacheKey, FormatAndTrailingSpaceGiveDistinctKeys) {
  const Source json = src("s", "http://x/", SourceFormat::json);
  const Source xml = src("s", "http://x/", SourceFormat::xml);
  // Differs from json by one trailing space in the address, which is enough for a separate key.
  const Source spaced = src("s", "http://x/ ", SourceFormat::json);
  EXPECT_NE(cache_key(json, "list", {}), cache_key(xml, "list", {}));
  EXPECT_NE(cache_key(json, "list", {}), cache_key(spaced, "list", {}));
}

TEST(SourceKey, EqualOnlyWhenNameApiAndFormatAreEqual) {
  const Source base = src("s", "http://x/", SourceFormat::json);
  Source other_enabled = base;
  // Negated rather than set to a constant, so it differs from base whatever the default is.
  other_enabled.enabled = !base.enabled;
  other_enabled.label = "another label";
  EXPECT_EQ(source_key(base), source_key(other_enabled));
  // This and the next two checks change one field at a time, so a field left out of the comparison
  // would show up by itself.
  EXPECT_NE(source_key(base), source_key(src("t", "http://x/", SourceFormat::json)));
  EXPECT_NE(source_key(base), source_key(src("s", "http://y/", SourceFormat::json)));
  EXPECT_NE(source_key(base), source_key(src("s", "http://x/", SourceFormat::auto_)));
  // The second key is dropped only if it has the same hash as the first and also compares equal,
  // so this tests SourceKeyHash along with equality.
  std::unordered_set<SourceKey, SourceKeyHash> set{source_key(base), source_key(other_enabled)};
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace kq::cache
