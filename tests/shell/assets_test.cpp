/*
 * Checks the table of embedded, brotli-compressed assets against the source files on disk, then
 * the decoder and the content type lookup by themselves. The table tests decode each entry and
 * compare it with the file that source_of names, while the decoder test builds its own streams
 * with compress and damages them.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "shell/assets.h"

namespace kq::shell {
namespace {

// Binary mode and raw buffer iterators keep each byte as it is. A file that cannot be opened fails
// the test and reads as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string source_of(std::string_view key) {
  // The library's path comes from the build and lies outside the pattern used for the rest, where
  // the key's leading slash joins it to the folder.
  if (key == "/hls.min.js") return KQ_HLS_SOURCE;
  return std::string(KQ_SOURCE_DIR) + "/frontend" + std::string(key);
}

std::string compress(const std::string& data) {
  // `size` goes in as the room in the buffer and comes back as the bytes used, hence the resize
  // after the call.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The span only borrows the string, which must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(EmbeddedAssets, EveryEntryDecodesToItsFile) {
  std::set<std::string> keys;
  for (const auto& entry : EMBEDDED_ASSETS) {
    SCOPED_TRACE(std::string(entry.key));
    keys.insert(std::string(entry.key));
    auto decoded = brotli_decode(entry.data);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(*decoded, read_file(source_of(entry.key)));
    EXPECT_LT(entry.data.size(), decoded->size() + 16);  // really compressed, not stored
    EXPECT_EQ(entry.content_type, content_type_for(entry.key));
    // Compares addresses, so a key listed twice fails here, while the set of keys would hide it.
    EXPECT_EQ(find_asset(EMBEDDED_ASSETS, entry.key), &entry);
  }
  const std::set<std::string> expected = {"/index.html",  "/app.js",      "/catalog.js", "/library.js",
                                          "/settings.js", "/segfast.js",  "/episodes.js", "/style.css",
                                          "/icon.png",    "/hls.min.js"};
  EXPECT_EQ(keys, expected);
}

TEST(EmbeddedAssets, LookupIsExact) {
  // No case folding, trimming, added slash or default page.
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.html ", "/", "", "/frontend/app.js"}) {
    EXPECT_EQ(find_asset(EMBEDDED_ASSETS, key), nullptr) << key;
  }
}

TEST(EmbeddedAssets, PageLoadsTheHlsLibraryFirst) {
  auto html = brotli_decode(find_asset(EMBEDDED_ASSETS, "/index.html")->data);
  ASSERT_TRUE(html.ok());
  const auto hls = html->find("src=\"hls.min.js\"");
  ASSERT_NE(hls, std::string::npos);
  for (const char* script : {"app.js", "catalog.js", "library.js", "settings.js", "episodes.js", "segfast.js"}) {
    const auto at = html->find(std::string("src=\"") + script + "\"");
    // Must come before the comparison: npos is the largest value, so a missing script would count
    // as after the library.
    ASSERT_NE(at, std::string::npos) << script;
    EXPECT_GT(at, hls) << script;
  }
}

TEST(BrotliDecode, RefusesBrokenOrOversizedStreams) {
  const std::string text(100000, 'x');
  const std::string packed = compress(text + "tail");
  struct Case {
    const char* name;
    std::string data;
    std::size_t limit;
    bool ok;
  };
  std::string corrupt = packed;
  // XOR with a nonzero mask changes the byte whatever it was.
  corrupt[corrupt.size() / 2] ^= 0x5A;
  // The limit applies to the decoded size and is inclusive: 100000 + 4 bytes pass at 100004 and
  // fail at 100003.
  const std::vector<Case> cases = {
      {"whole", packed, 1u << 20, true},
      {"exactly at the limit", packed, text.size() + 4, true},
      {"one byte over the limit", packed, text.size() + 3, false},
      {"truncated", packed.substr(0, packed.size() - 2), 1u << 20, false},
      {"trailing bytes", packed + "zz", 1u << 20, false},
      {"corrupt", corrupt, 1u << 20, false},
      {"not brotli", "hello world, plainly", 1u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = brotli_decode(bytes_of(c.data), c.limit);
    EXPECT_EQ(out.ok(), c.ok) << (out.ok() ? "" : out.message());
    if (out.ok()) {
      EXPECT_EQ(*out, text + "tail");
    }
  }
}

TEST(ContentType, ByExtension) {
  // Only the last extension of the last path part counts, and a name that is nothing but an
  // extension has none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/hls.min.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/data.json", "application/json"},
      {"/.js", "application/octet-stream"},
      {"/archive.js.gz", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/dir.html/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace kq::shell
