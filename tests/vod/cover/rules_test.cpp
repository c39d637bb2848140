// Picture recognition, data URLs, cache names and the Referer choice: pure rules.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vod/cover/cache_name.h"
#include "vod/cover/picture.h"
#include "vod/cover/referer.h"

namespace kq::vod {
namespace {

using namespace std::string_literals;

// resize pads a short head with 'x' but would cut one longer than size, so a case must ask for at
// least its own length: "BM" at 12 becomes "BM" and ten x bytes.
std::string padded(std::string head, std::size_t size) {
  head.resize(size, 'x');
  return head;
}

// Bytes of 0x80 and above go wrong if the encoder reads them as negative chars, hence the JPEG and
// PNG heads. FB FF splits into the six-bit groups 62, 63 and 60, which give "+", "/" and "8" plus
// one "=", so the standard alphabet is expected and not the URL one. The zero bytes need the s
// suffix, because a plain literal would end at the first of them.
TEST(Base64, KnownVectorsIncludingHighBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xD8\xFF", "/9j/"},
      {"\x89PNG\r\n\x1A\n", "iVBORw0KGgo="},
      {"\0\0\0"s, "AAAA"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.out;
}

// Acceptance and MIME type are two separate answers. Whatever has no type of its own is named
// image/jpeg, which covers rejected input as well as the accepted bitmap, so the type alone does
// not tell whether the bytes are a picture.
TEST(Picture, MagicBytesDecideAcceptanceAndMimeType) {
  struct Case {
    const char* name;
    std::string bytes;
    bool picture;
    std::string_view mime;
  };
  // Exactly 12 bytes: "RIFF", four length bytes, "WEBP". The length bytes are non-zero so that the
  // string is not cut when built from a plain literal. Twelve bytes are enough to be accepted, but
  // the type image/webp needs a thirteenth.
  const std::string riff_webp = "RIFF\x01\x02\x03\x04WEBP";
  const Case cases[] = {
      {"jpeg", padded("\xFF\xD8\xFF", 12), true, "image/jpeg"},
      {"png", padded("\x89PNG", 12), true, "image/png"},
      {"gif87", padded("GIF87a", 12), true, "image/gif"},
      {"gif89", padded("GIF89a", 12), true, "image/gif"},
      {"bitmap is named jpeg", padded("BM", 12), true, "image/jpeg"},
      {"webp of 12 bytes is named jpeg", riff_webp, true, "image/jpeg"},
      {"webp of 13 bytes", riff_webp + "V", true, "image/webp"},
      {"riff without webp", padded("RIFF\0\0\0\0WAVE"s, 13), false, "image/jpeg"},
      {"riff cut before webp", "RIFF\x01\x02\x03\x04WEB", false, "image/jpeg"},
      {"two jpeg bytes", padded("\xFF\xD8", 12), false, "image/jpeg"},
      {"png with a wrong letter", padded("\x89PNg", 12), false, "image/jpeg"},
      {"gif7", padded("GIF7", 12), false, "image/jpeg"},
      {"lower-case bm", padded("bm", 12), false, "image/jpeg"},
      {"html", "<!DOCTYPE html><html></html>", false, "image/jpeg"},
      {"empty", "", false, "image/jpeg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_picture(c.bytes), c.picture) << c.name;
    EXPECT_EQ(picture_mime_type(c.bytes), c.mime) << c.name;
  }
}

// The bytes here are shorter than the 12 used above, down to two for "BM", so the type must be
// found without a minimum length. "GIF89a" has six bytes and therefore encodes to eight characters
// with no padding.
TEST(Picture, DataUrlJoinsMimeTypeAndBase64) {
  EXPECT_EQ(make_data_url("\x89PNG\r\n\x1A\n"), "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(make_data_url("GIF89a"), "data:image/gif;base64,R0lGODlh");
  EXPECT_EQ(make_data_url("BM"), "data:image/jpeg;base64,Qk0=");
}

// FNV-1a starts from cbf29ce484222325 and, for each byte, first XORs and then multiplies. The
// empty address folds in no byte, so its name is that start value unchanged. The digits are lower
// case, and any change to them would give the same address another name.
TEST(CacheName, Fnv1a64AsSixteenHexDigits) {
  struct Case {
    std::string url;
    const char* name;
  };
  const Case cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"abc", "e71fa2190541574b"},
      {"foobar", "85944171f73967e8"},  // a published FNV-1a test vector
  };
  for (const auto& c : cases) EXPECT_EQ(image_cache_name(c.url), c.name) << c.url;
  // Bytes as received: no normalising of case, escapes or trailing slashes.
  EXPECT_NE(image_cache_name("http://h/A.jpg"), image_cache_name("http://h/a.jpg"));
  // %41 is the escape for "A", so both addresses mean the same path and still get two names.
  EXPECT_NE(image_cache_name("http://h/%41.jpg"), image_cache_name("http://h/A.jpg"));
}

TEST(CacheName, OnlyWebAddressesWithoutDotDotAreCacheable) {
  struct Case {
    const char* url;
    bool cacheable;
  };
  const Case cases[] = {
      {"http://img.example/p.jpg", true},
      {"https://img.example/p.jpg", true},
      {"https://img.example/a.b/c.d.jpg", true},
      {"HTTP://img.example/p.jpg", false},
      {"ftp://img.example/p.jpg", false},
      {"//img.example/p.jpg", false},
      {"img.example/p.jpg", false},
      {"", false},
      {"http://img.example/a/../p.jpg", false},
      {"http://img.example/p.jpg?x=..", false},
      {"http://img..example/p.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cacheable_url(c.url), c.cacheable) << c.url;
}

TEST(Referer, TableHasTheFixedShape) {
  const auto rows = referer_rows();
  // This has to stop the test, because the loop below indexes match_counts by row and a fifth row
  // would read past its end.
  ASSERT_EQ(rows.size(), 4u);
  const std::size_t match_counts[] = {2, 1, 2, 2};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].match_texts.size(), match_counts[i]) << i;
    const std::string_view r = rows[i].referer;
    EXPECT_TRUE(r.starts_with("http://") || r.starts_with("https://")) << r;
    EXPECT_TRUE(r.ends_with("/")) << r;
    // A host and nothing after it.
    const auto host = r.substr(r.find("://") + 3);
    EXPECT_EQ(host.find('/'), host.size() - 1) << r;
  }
  EXPECT_TRUE(default_referer().starts_with("https://"));
}

// A row matches when one of its texts occurs in the address. An address that matches no row, the
// empty one included, gets default_referer().
TEST(Referer, FirstMatchingRowWinsOnTheWholeAddress) {
  struct Case {
    const char* url;
    std::string_view referer;
  };
  const Case cases[] = {
      {"https://img1.doubanio.com/view/photo/s_ratio_poster/public/p2259384068.jpg", "https://movie.douban.com/"},
      {"https://img9.douban.com/p.jpg", "https://movie.douban.com/"},
      {"https://i0.hdslb.com/bfs/archive/a.jpg", "https://www.bilibili.com/"},
      {"https://images.cnblogsc.com/pic/upload/vod/2020-02/1582398235.jpg", "https://www.okzy.tv/"},
      {"http://pic.okzy.tv/a.jpg", "https://www.okzy.tv/"},
      {"https://puui.qpic.cn/vcover_vt_pic/0/x.jpg", "https://v.qq.com/"},
      {"https://p.gtimg.com/a.png", "https://v.qq.com/"},
      // Anywhere in the text, not only in the host.
      {"http://127.0.0.1:8080/proxy/i0.hdslb.com/a.jpg", "https://www.bilibili.com/"},
      // Rows in order: the Douban row comes before the Bilibili row.
      {"https://i0.hdslb.com/a.jpg?from=doubanio.com", "https://movie.douban.com/"},
      // Case-sensitive.
      {"https://IMG1.DOUBANIO.COM/p.jpg", default_referer()},
      {"https://pic.example.org/a.jpg", default_referer()},
      {"", default_referer()},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_referer(c.url), c.referer) << c.url;
}

}  // namespace
}  // namespace kq::vod
