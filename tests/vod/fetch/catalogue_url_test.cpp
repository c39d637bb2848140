/*
 * Builds request addresses from a stored api address, a configured format and the parameters of a
 * request, and compares the serialised URL or the failure text. The cases together fix the order
 * of the query: stored pieces that survive, then at when one is added, then the request's
 * parameters in the order given. Nothing is sent, so invented hosts will do.
 */
#include "vod/fetch/catalogue_url.h"

#include <gtest/gtest.h>

#include <string>

namespace kq::vod {
namespace {

using store::SourceFormat;

store::Source src(std::string api, SourceFormat format) {
  store::Source s;
  s.name = "s";
  s.api = std::move(api);
  s.format = format;
  return s;
}

// The parameters for cases that are about the stored address and not about what is sent.
const QueryParams kList{{"ac", "list"}};

struct UrlCase {
  const char* name;
  SourceFormat format;
  std::string api;
  QueryParams params;
  std::string want;  // the serialised URL, or the failure text
};

TEST(BuildCatalogueUrl, KeepsSiteKeysDropsOwnKeysAndSteersTheFormat) {
  // In the first case ac, pg and t are dropped from the stored query, key=abc stays, and the new
  // ac and pg follow. Such reserved keys go even when the request does not send them; other keys,
  // like Class, go only when it does, in any letter case. A path ending in at/xml or at/json
  // carries the format itself: it is rewritten to the configured one and a stored at is removed,
  // so the two cannot disagree. With auto, path and at are left alone. Without such a segment, at
  // is added on a /provide/vod path or in place of a stored one.
  const UrlCase cases[] = {
      {"site key stays in front, in place", SourceFormat::auto_, "http://h/api.php?ac=list&pg=3&key=abc&t=5",
       {{"ac", "videolist"}, {"pg", "1"}}, "http://h/api.php?key=abc&ac=videolist&pg=1"},
      {"reserved keys in any case, sent or not", SourceFormat::auto_,
       "http://h/a?AC=x&Pg=2&ids=9&WD=q&type_id=3&T=1&keep=1", kList, "http://h/a?keep=1&ac=list"},
      {"a key the request sends replaces the stored one", SourceFormat::auto_, "http://h/a?Class=old&x=1",
       {{"ac", "list"}, {"class", "7"}}, "http://h/a?x=1&ac=list&class=7"},
      {"auto keeps at and the path", SourceFormat::auto_, "http://h/api.php/provide/vod/at/xml?at=xml", kList,
       "http://h/api.php/provide/vod/at/xml?at=xml&ac=list"},
      {"json on /provide/vod/ adds at=json", SourceFormat::json, "http://h/api.php/provide/vod/", kList,
       "http://h/api.php/provide/vod/?at=json&ac=list"},
      {"json rewrites an xml format segment, adds no at", SourceFormat::json,
       "http://h/api.php/provide/vod/at/xml", kList, "http://h/api.php/provide/vod/at/json?ac=list"},
      {"segment keeps the case before it and its slashes", SourceFormat::json,
       "http://h/api.php/Provide/vod/at/XML/", kList, "http://h/api.php/Provide/vod/at/json/?ac=list"},
      {"several trailing slashes survive", SourceFormat::xml, "http://h/x/at/json//", kList,
       "http://h/x/at/xml//?ac=list"},
      {"a format segment drops a stored at without adding one", SourceFormat::xml, "http://h/x/at/JSON?at=json&k=v",
       kList, "http://h/x/at/xml?k=v&ac=list"},
      {"xml replaces a stored at=json", SourceFormat::xml, "http://h/cj.php?at=json&x=1", kList,
       "http://h/cj.php?x=1&at=xml&ac=list"},
      {"a stored At counts as at", SourceFormat::json, "http://h/cj.php?At=xml", kList,
       "http://h/cj.php?at=json&ac=list"},
      {"json without /provide/vod and without at adds nothing", SourceFormat::json, "http://h/cj.php?x=1", kList,
       "http://h/cj.php?x=1&ac=list"},
      {"/provide/VOD counts", SourceFormat::json, "http://h/api.php/provide/VOD", kList,
       "http://h/api.php/provide/VOD?at=json&ac=list"},
      {"search keyword is percent-encoded byte by byte", SourceFormat::auto_, "http://h/a",
       {{"ac", "videolist"}, {"wd", "a b/c~._-中"}}, "http://h/a?ac=videolist&wd=a%20b%2Fc~._-%E4%B8%AD"},
      {"reserved characters of a value are encoded", SourceFormat::auto_, "http://h/a", {{"wd", "&=?#+%"}},
       "http://h/a?wd=%26%3D%3F%23%2B%25"},
      {"empty value", SourceFormat::auto_, "http://h/a", {{"wd", ""}}, "http://h/a?wd="},
      {"stored pieces stay as written, empty ones go", SourceFormat::auto_, "http://h/a?&&n=%E4%B8%AD&flag&", kList,
       "http://h/a?n=%E4%B8%AD&flag&ac=list"},
      {"surrounding white space is trimmed", SourceFormat::auto_, " \t\u3000http://h/a \n", kList,
       "http://h/a?ac=list"},
      {"the fragment never reaches the request", SourceFormat::auto_, "http://h/a?x=1#top", kList,
       "http://h/a?x=1&ac=list"},
      {"https with port and case-folded scheme", SourceFormat::auto_, "HTTPS://H.example:8443/a", kList,
       "https://h.example:8443/a?ac=list"},
      {"no scheme", SourceFormat::auto_, "h/api.php", kList, "无效的采集地址"},
      {"empty address", SourceFormat::auto_, "   ", kList, "无效的采集地址"},
      {"bad host", SourceFormat::auto_, "http://exa mple/", kList, "无效的采集地址"},
      {"ftp", SourceFormat::auto_, "ftp://h/x", kList, "仅支持 HTTP 和 HTTPS"},
      {"file", SourceFormat::json, "file:///tmp/api.json", kList, "仅支持 HTTP 和 HTTPS"},
  };
  for (const auto& c : cases) {
    Result<url::Url> u = build_catalogue_url(src(c.api, c.format), c.params);
    // Comparing the whole address also catches a wrong order, a doubled key or a stray "&", which
    // a check for single parameters would miss.
    EXPECT_EQ(u ? u->href() : u.message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kq::vod
